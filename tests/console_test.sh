#!/usr/bin/env bash
# Runs a Windows orepack program in a console, the way a user at a terminal
# sees it: under Wine on a terminal of its own (script(1)), whose console
# reads bytes in its code page rather than as UTF-8. A line naming a path
# beyond ASCII must show that path as it is.
#
#   console_test.sh PROGRAM EXAMPLES_DIR RUNNER...
set -euo pipefail

program=$1
examples=$2
runner=("${@:3}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "console_test: $*" >&2
    exit 1
}

if ! command -v script >/dev/null; then
    echo "console_test: skipped: script(1) is missing"
    exit 77
fi

# Runs the program with these arguments on a terminal wide enough that no
# line wraps; prints the text the terminal shows, and then the exit status
# on a line of its own.
shown() {
    local status=0
    LANG=C.UTF-8 script -qec "stty cols 500; $(printf '%q ' "${runner[@]}" "$program" "$@")" \
        "$scratch/typescript" >"$scratch/terminal" || status=$?
    # A move of the cursor to the right shows as blanks.
    perl -pe 's/\e\[(\d*)C/" " x ($1 || 1)/ge; s/\e\[[0-9?;]*[A-Za-z]//g; tr/\r//d' \
        "$scratch/terminal"
    echo "status $status"
}

name='日本語 ünïcödé'
expected="Timestamp: 2025-12-16 00:00:00
status 0"
got=$(shown --decompress "$examples/hello.packed" "$scratch/$name.txt")
[[ $got == "$expected" ]] || fail "a run into '$name.txt' showed '$got', expected '$expected'"
cmp -s "$examples/hello.txt" "$scratch/$name.txt" || fail "'$name.txt' differs from hello.txt"

expected="Failed to open file at $scratch/$name.packed: No such file or directory
status 1"
got=$(shown --decompress "$scratch/$name.packed" "$scratch/out")
[[ $got == "$expected" ]] || fail "a missing '$name.packed' showed '$got', expected '$expected'"

echo "console_test: $program shows its lines in a console as they are"
