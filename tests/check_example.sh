#!/usr/bin/env bash
# Runs an orepack program on the bundled example as a user would: it must
# print only the timestamp line, nothing on standard error, exit with 0 and
# unpack exactly examples/hello.txt. RUNNER, when given, is the command that
# runs PROGRAM, such as Wine for a Windows program.
#
#   check_example.sh PROGRAM EXAMPLES_DIR [RUNNER...]
set -euo pipefail

program=$1
examples=$2
runner=("${@:3}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "check_example: $program: $*" >&2
    exit 1
}

status=0
"${runner[@]}" "$program" --decompress "$examples/hello.packed" "$scratch/hello.txt" \
    >"$scratch/stdout" 2>"$scratch/stderr" || status=$?
((status == 0)) || fail "exit status $status, expected 0"
printf 'Timestamp: 2025-12-16 00:00:00\n' | cmp -s - "$scratch/stdout" ||
    fail "printed '$(cat "$scratch/stdout")', expected only the timestamp line"
[[ ! -s $scratch/stderr ]] || fail "wrote to standard error: $(cat "$scratch/stderr")"
cmp "$examples/hello.txt" "$scratch/hello.txt" || fail "unpacked data differs from hello.txt"
echo "check_example: $program unpacks the example"
