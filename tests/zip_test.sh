#!/usr/bin/env bash
# Builds the Windows .zip with cpack into a scratch folder and checks it as a
# user meets it: one folder orepack-<version>-win64 holding exactly
# orepack.exe, README.md, windows.md, the manual page as text and LICENSE (when the
# source has one); a program that needs no DLL beyond those of Windows
# itself, and none that brings in user32 (shell32, user32, gdi32): a console
# program that loads user32 is no longer called at logoff and shutdown; a
# program whose manifest declares it long-path aware; and, unzipped, a
# program that unpacks the bundled example.
#
#   zip_test.sh CPACK OBJDUMP BUILD_DIR SOURCE_DIR [RUNNER...]
#
# RUNNER runs a Windows program here (Wine); OBJDUMP reads its imports and
# resources.
set -euo pipefail

cpack=$1
objdump=$2
build=$3
source_dir=$4
runner=("${@:5}")
here=$(dirname "$0")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "zip_test: $*" >&2
    exit 1
}

command -v unzip >/dev/null || fail "unzip is missing (apt-get install unzip)"

"$cpack" -G ZIP -B "$scratch/out" --config "$build/CPackConfig.cmake" \
    >"$scratch/cpack.log" 2>&1 || fail "cpack failed:"$'\n'"$(cat "$scratch/cpack.log")"
shopt -s nullglob
zips=("$scratch"/out/orepack-*-win64.zip)
((${#zips[@]} == 1)) || fail "expected one orepack-<version>-win64.zip, found: $(ls "$scratch/out")"
zip=${zips[0]}
folder=$(basename "$zip" .zip)

unzip -q "$zip" -d "$scratch/unzipped" || fail "cannot unzip $zip"
names=("$folder/README.md" "$folder/windows.md" "$folder/orepack.exe" "$folder/orepack.txt")
if [[ -f $source_dir/LICENSE ]]; then
    names+=("$folder/LICENSE")
fi
expected=$(printf '%s\n' "${names[@]}" | sort)
unzipped=$(cd "$scratch/unzipped" && find . ! -type d | sed 's|^\./||' | sort)
[[ $unzipped == "$expected" ]] ||
    fail "the zip holds:"$'\n'"$unzipped"$'\n'"expected:"$'\n'"$expected"

top=$scratch/unzipped/$folder
cmp "$source_dir/README.md" "$top/README.md" || fail "README.md is not the source's"
cmp "$source_dir/docs/windows.md" "$top/windows.md" || fail "windows.md is not the source's"
if [[ -f $source_dir/LICENSE ]]; then
    cmp "$source_dir/LICENSE" "$top/LICENSE" || fail "LICENSE is not the source's"
fi
# The manual as a user reads and copies it: plain text, the command line as
# it is typed.
grep -q 'orepack --decompress input output' "$top/orepack.txt" ||
    fail "orepack.txt lacks the synopsis 'orepack --decompress input output'"
if grep -q $'[\b\e]' "$top/orepack.txt"; then
    fail "orepack.txt holds backspaces or escape sequences"
fi

dlls=$("$objdump" -p "$top/orepack.exe" | sed -n 's/^\s*DLL Name: //p' | tr '[:upper:]' '[:lower:]' |
    sort)
for dll in $dlls; do
    case $dll in
        kernel32.dll | advapi32.dll | msvcrt.dll | api-ms-win-crt-*.dll | ucrtbase.dll) ;;
        *) fail "orepack.exe needs $dll, which Windows does not have; all it needs: $dlls" ;;
    esac
done

# The application manifest that lets long paths through where Windows' own
# setting allows them: a manifest (resource type 24) of id 1, the one Windows
# reads at start, and the longPathAware setting among the program's bytes,
# where only the manifest puts it.
resources=$("$objdump" -p "$top/orepack.exe" | sed -n '/^The .rsrc Resource Directory section:/,$p')
[[ $(grep -A2 'Entry: ID: 0x000018,' <<<"$resources") == *'Entry: ID: 0x000001,'* ]] ||
    fail "orepack.exe has no manifest resource (type 24, id 1); its resources:"$'\n'"$resources"
long_path_aware='<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>'
grep -aqF "$long_path_aware" "$top/orepack.exe" ||
    fail "orepack.exe's manifest lacks $long_path_aware"

bash "$here/check_example.sh" "$top/orepack.exe" "$source_dir/examples" "${runner[@]}"
echo "zip_test: $(basename "$zip") holds the program, README.md and the manual, and unpacks the example"
