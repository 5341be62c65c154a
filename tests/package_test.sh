#!/usr/bin/env bash
# Builds the .deb with cpack into a scratch folder, checks its control fields,
# unpacks it with dpkg-deb and checks that it holds exactly the program and its
# gzipped manual page, and that the unpacked program unpacks the example.
#
#   package_test.sh CPACK BUILD_DIR SOURCE_DIR
set -euo pipefail

cpack=$1
build=$2
source_dir=$3
here=$(dirname "$0")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "package_test: $*" >&2
    exit 1
}

for tool in dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install dpkg-dev)"
done

"$cpack" -G DEB -B "$scratch/out" --config "$build/CPackConfig.cmake" \
    >"$scratch/cpack.log" 2>&1 || fail "cpack failed:"$'\n'"$(cat "$scratch/cpack.log")"
shopt -s nullglob
debs=("$scratch"/out/orepack_*_"$(dpkg --print-architecture)".deb)
((${#debs[@]} == 1)) || fail "expected one orepack_<version>_<arch>.deb, found: $(ls "$scratch/out")"
deb=${debs[0]}

field() {
    dpkg-deb --field "$deb" "$1"
}
[[ $(field Package) == orepack ]] || fail "Package: $(field Package)"
[[ $(field Section) == utils ]] || fail "Section: $(field Section)"
[[ $(field Maintainer) == *'<'*'@'*'>' ]] || fail "Maintainer: $(field Maintainer)"
[[ $(field Description) == *$'\n'* ]] || fail "no long description: $(field Description)"
depends=$(field Depends)
# The C++ runtime and the LZMA SDK are linked in; only the C library is not.
[[ $depends == *libc6* ]] || fail "Depends lacks libc6: $depends"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
expected=$'usr/bin/orepack\nusr/share/man/man1/orepack.1.gz'
unpacked=$(cd "$root" && find . ! -type d | sed 's|^\./||' | sort)
[[ $unpacked == "$expected" ]] ||
    fail "the package holds:"$'\n'"$unpacked"$'\n'"expected:"$'\n'"$expected"
gzip -dc "$root/usr/share/man/man1/orepack.1.gz" | cmp - "$source_dir/orepack.1" ||
    fail "the packaged manual page is not orepack.1 compressed"
bash "$here/check_example.sh" "$root/usr/bin/orepack" "$source_dir/examples"
