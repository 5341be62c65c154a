#!/usr/bin/env bash
# cmake/translate-lzma-asm.py on the SDK's x86-64 decoder: the files it was
# checked against translate for both ABIs, the same text at every run, and
# the two ABIs take their arguments from different registers; either file
# changed by one byte stops it with status 1, a message naming that file and
# no output.
#
#   translate_test.sh PYTHON SOURCE_DIR ASM_X86_DIR
set -euo pipefail

python=$1
translate=$2/cmake/translate-lzma-asm.py
asm=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() {
    echo "translate_test: FAIL: $*" >&2
    failures=$((failures + 1))
}

for abi in sysv win64 sysv; do
    "$python" "$translate" --abi "$abi" "$asm/LzmaDecOpt.asm" "$scratch/$abi.s.new" ||
        fail "the SDK's own files did not translate for $abi"
    if [[ -f $scratch/$abi.s ]]; then
        cmp -s "$scratch/$abi.s" "$scratch/$abi.s.new" || fail "two translations for $abi differ"
    fi
    mv "$scratch/$abi.s.new" "$scratch/$abi.s"
done
# The first argument: rdi under System V, rcx under Windows x64.
grep -q 'mov qword ptr \[rax + 8\], rdi$' "$scratch/sysv.s" ||
    fail "the System V translation does not keep its first argument from rdi"
grep -q 'mov qword ptr \[rax + 8\], rcx$' "$scratch/win64.s" ||
    fail "the Windows x64 translation does not keep its first argument from rcx"

for changed in LzmaDecOpt.asm 7zAsm.asm; do
    mkdir "$scratch/sdk"
    cp "$asm/LzmaDecOpt.asm" "$asm/7zAsm.asm" "$scratch/sdk/"
    printf ' ' >>"$scratch/sdk/$changed"
    status=0
    "$python" "$translate" --abi sysv "$scratch/sdk/LzmaDecOpt.asm" "$scratch/sdk/out.s" \
        2>"$scratch/err" || status=$?
    ((status == 1)) || fail "a changed $changed: status $status, expected 1"
    grep -q "$changed has SHA-256" "$scratch/err" || fail "a changed $changed: not named"
    [[ ! -e $scratch/sdk/out.s ]] || fail "a changed $changed: an output was written"
    rm -rf "$scratch/sdk"
done

if ((failures)); then
    exit 1
fi
echo "translate_test: the SDK's files translate alike for both ABIs; a changed one is refused"
