#!/usr/bin/env bash
# Installs the build into a scratch prefix with `cmake --install` and checks
# that exactly the program and its manual page land there, and that the
# installed program unpacks the bundled example. RUNNER, when given, is the
# command that runs the installed program (an emulator for a cross build).
#
#   install_test.sh CMAKE BUILD_DIR SOURCE_DIR [RUNNER...]
set -euo pipefail

cmake=$1
build=$2
source_dir=$3
runner=("${@:4}")
here=$(dirname "$0")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "install_test: $*" >&2
    exit 1
}

prefix=$scratch/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
    fail "cmake --install failed:"$'\n'"$(cat "$scratch/install.log")"

expected=$'bin/orepack\nshare/man/man1/orepack.1'
installed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort)
[[ $installed == "$expected" ]] ||
    fail "installed files:"$'\n'"$installed"$'\n'"expected:"$'\n'"$expected"
cmp "$source_dir/orepack.1" "$prefix/share/man/man1/orepack.1" ||
    fail "the installed manual page differs from orepack.1"
bash "$here/check_example.sh" "$prefix/bin/orepack" "$source_dir/examples" "${runner[@]}"
