#!/usr/bin/env bash
# Runs the scripts a user runs as root with the arguments one gets wrong or
# asks for help with. Each must answer -h and --help with its usage on
# standard output and status 0, and an unknown option with status 2 and
# nothing on standard output, before it installs, builds or runs anything;
# fetch-lzma-sdk must refuse a folder whose C/ or Asm/ it did not fetch, before any
# apt call, and leave it as it was. The tools that install, build or run
# things are stubs here that only record the call, so nothing reaches apt or
# the network, and each script runs from an empty scratch folder.
#
#   scripts_test.sh SOURCE_DIR
set -euo pipefail

top=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

scripts=(scripts/setup scripts/test scripts/test-windows scripts/test-cross scripts/lint
    scripts/fuzz scripts/fuzz-seeds scripts/memcheck scripts/check-reproducible scripts/fetch-lzma-sdk
    bench/run bench/compare bench/outputs .ci/run)

mkdir "$scratch/stubs" "$scratch/cwd"
for tool in apt-get apt-cache dpkg-query dpkg-source cmake ctest ninja valgrind clang-format \
    taskset; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 1\n' "$tool" "$scratch" \
        >"$scratch/stubs/$tool"
    chmod +x "$scratch/stubs/$tool"
done
export PATH=$scratch/stubs:$PATH

failures=0
fail() {
    echo "scripts_test: FAIL: $*" >&2
    failures=$((failures + 1))
}

# Runs SCRIPT with ARGUMENTs; sets $status, and leaves its standard output in
# $scratch/out and its standard error in $scratch/err. Any stubbed tool that
# it started is a failure.
run() { # SCRIPT ARGUMENT...
    rm -f "$scratch/calls"
    status=0
    (cd "$scratch/cwd" && timeout 60 "$top/$1" "${@:2}") \
        >"$scratch/out" 2>"$scratch/err" </dev/null || status=$?
    if [[ -f $scratch/calls ]]; then
        fail "$* went on to run: $(tr '\n' ';' <"$scratch/calls")"
    fi
}

for script in "${scripts[@]}"; do
    for option in --help -h; do
        run "$script" "$option"
        ((status == 0)) || fail "$script $option: status $status, expected 0"
        head -n 1 "$scratch/out" | grep -qiE "^usage:? +$script( |$)" ||
            fail "$script $option: the first line is not its usage: '$(head -n 1 "$scratch/out")'"
    done

    run "$script" --no-such-option
    ((status == 2)) || fail "$script --no-such-option: status $status, expected 2"
    [[ ! -s $scratch/out ]] || fail "$script --no-such-option: printed on standard output"
    grep -qi '^usage' "$scratch/err" || fail "$script --no-such-option: no usage on standard error"
done

# Every script a user can run is in the table above.
while IFS= read -r path; do
    [[ " ${scripts[*]} " == *" ${path#"$top"/} "* ]] ||
        fail "${path#"$top"/} is not checked here"
done < <(find "$top/scripts" "$top/bench" "$top/.ci" -maxdepth 1 -type f -perm -u+x)

run bench/run --rounds
((status == 2)) || fail "bench/run --rounds: status $status, expected 2"
grep -q -- '--rounds needs a number' "$scratch/err" ||
    fail "bench/run --rounds: does not say that --rounds needs a number"

# A C/ or an Asm/ of the user's own, a folder or a file, in the folder
# fetch-lzma-sdk is told to fill.
for part in C Asm; do
    for kind in folder file; do
        dir=$scratch/sdk-$part-$kind
        mkdir -p "$dir"
        notes=$dir/$part
        if [[ $kind == folder ]]; then
            mkdir "$dir/$part"
            notes=$dir/$part/notes.txt
        fi
        echo "the user's notes" >"$notes"
        (cd "$dir" && find . -printf '%p %y %s\n' | sort) >"$scratch/before"

        what="fetch-lzma-sdk with a user's $kind $part"
        run scripts/fetch-lzma-sdk "$dir"
        ((status != 0)) || fail "$what: status 0"
        grep -qF "$dir/$part" "$scratch/err" || fail "$what: no message about it"
        (cd "$dir" && find . -printf '%p %y %s\n' | sort) | cmp -s - "$scratch/before" ||
            fail "fetch-lzma-sdk changed a folder holding a user's $kind $part"
        grep -qx "the user's notes" "$notes" 2>/dev/null || fail "fetch-lzma-sdk changed the user's $kind $part"
    done
done

if ((failures)); then
    echo "scripts_test: $failures failures" >&2
    exit 1
fi
echo "scripts_test: ${#scripts[@]} scripts answer -h and --help and reject unknown options;" \
    "fetch-lzma-sdk leaves a C/ or an Asm/ of the user's alone"
