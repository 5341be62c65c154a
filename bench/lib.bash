# shellcheck shell=bash disable=SC2034,SC2154
# Shell functions shared by bench/compare and bench/outputs (bench/run has
# the same in bench/timing.py). Expects $scratch, a folder for the logs of
# the runs.

# The median of the numbers on standard input, separated by blanks.
median() {
    tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 }
        END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The median of the ratios A[i] / B[i] of two lists of times taken in the
# same rounds. Pairing each time with the other one of its round cancels the
# drift of a shared machine, which moves both alike.
#   ratio "A1 A2 ..." "B1 B2 ..."
ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN {
        n = split(a, x, " "); split(b, y, " "); for (i = 1; i <= n; i++) print x[i] / y[i] }' |
        median | awk '{ printf "%.2f", $1 }'
}

# The median of the differences A[i] - B[i] - C[i] of lists of times taken in
# the same rounds; C may be left out.
#   difference "A1 A2 ..." "B1 B2 ..." ["C1 C2 ..."]
difference() {
    awk -v a="$1" -v b="$2" -v c="${3:-}" 'BEGIN {
        n = split(a, x, " "); split(b, y, " "); split(c, z, " ")
        for (i = 1; i <= n; i++) print x[i] - y[i] - z[i] }' | median
}

# Runs a command under /usr/bin/time and sets $elapsed (wall time in ms),
# $cpu (user and system time in ms), $rss (peak resident memory in KiB) and
# $status. The command's standard output goes to the file named by the first
# argument.
timed() {
    local out=$1
    shift
    local start end
    start=$EPOCHREALTIME
    /usr/bin/time -v -o "$scratch/time.log" "$@" >"$out" 2>>"$scratch/stderr.log" || true
    end=$EPOCHREALTIME
    elapsed=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) * 1000 }')
    rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$scratch/time.log")
    cpu=$(awk -F': ' '/(User|System) time \(seconds\)/ { t += $2 } END { printf "%.0f", t * 1000 }' \
        "$scratch/time.log")
    status=$(awk -F': ' '/Exit status/ { print $2 }' "$scratch/time.log")
}

# One in-process run of the given cases of an orepack_floor binary on one
# packed file, in one process; prints one line "CASE MS" per case.
#   floor_times BINARY FILE.packed CASE...
floor_times() {
    local binary=$1 file=$2
    shift 2
    local IFS='|'
    "$binary" --benchmark_filter="^($*)/" --benchmark_min_time=0 --benchmark_format=csv "$file" \
        2>>"$scratch/stderr.log" |
        awk -F, '$1 ~ /^"[a-z]+\// { split(substr($1, 2), part, "/"); print part[1], $3 }'
}
