# shellcheck shell=bash disable=SC2034,SC2154
# Shell functions shared by bench/run and bench/compare. Expects $scratch,
# a folder for the logs of the runs.

# The median of the numbers on standard input, separated by spaces.
median() {
    tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 }
        END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}

# Runs a command under /usr/bin/time and sets $elapsed (wall time in ms),
# $rss (peak resident memory in KiB) and $status. The command's standard
# output goes to the file named by the first argument.
timed() {
    local out=$1
    shift
    local start end
    start=$EPOCHREALTIME
    /usr/bin/time -v -o "$scratch/time.log" "$@" >"$out" 2>>"$scratch/stderr.log" || true
    end=$EPOCHREALTIME
    elapsed=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", (e - s) * 1000 }')
    rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$scratch/time.log")
    status=$(awk -F': ' '/Exit status/ { print $2 }' "$scratch/time.log")
}

# One in-process run of one case of an orepack_floor binary on one packed
# file; prints its time in ms.
#   floor_time BINARY CASE/NAME FILE.packed
floor_time() {
    "$1" --benchmark_filter="^$2/" --benchmark_min_time=0 --benchmark_format=csv "$3" \
        2>>"$scratch/stderr.log" | awk -F, -v name="\"$2/" 'index($1, name) == 1 { print $3 }'
}
