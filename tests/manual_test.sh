#!/usr/bin/env bash
# Renders the manual page as man(1) would, for a terminal and for print, and
# fails on any warning; then checks that the page quotes every fixed message
# the program prints, so the page cannot drift from the program unnoticed.
#
#   manual_test.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
page=$source_dir/orepack.1

fail() {
    echo "manual_test: $*" >&2
    exit 1
}

command -v groff >/dev/null || fail "groff is missing (apt-get install groff-base)"

for device in utf8 ps; do
    status=0
    warnings=$(groff -man -t -ww -z -T"$device" "$page" 2>&1 >/dev/null) || status=$?
    ((status == 0)) || fail "groff -T$device exited with $status: $warnings"
    [[ -z $warnings ]] || fail "groff -T$device warns about $page:"$'\n'"$warnings"
done

# The page as plain text on one line, as a reader sees it.
text=$(groff -man -t -Tutf8 -P-cbou "$page" 2>/dev/null | tr -s ' \n' '  ')

# Every fixed message of the program: the constants beside main() and the
# lines the file and LZMA helpers print, up to what they add to the text.
messages=()
add_messages() {
    local pattern=$1
    shift
    local found
    found=$(sed -n "$pattern" "$@")
    [[ -n $found ]] || fail "no messages found in $*; update this test to the sources"
    mapfile -t -O "${#messages[@]}" messages <<<"$found"
}
add_messages 's/^constexpr const char\* [A-Za-z]* = "\(.*\)";$/\1/p' "$source_dir/main.cpp"
add_messages 's/.*printLine([^"]*"\([^"]*\)".*/\1/p' "$source_dir/File.cpp" "$source_dir/LZMA.cpp"
for message in "${messages[@]}"; do
    message=${message% }
    [[ $text == *"$message"* ]] || fail "the page does not quote the message '$message'"
done
echo "manual_test: renders without warnings and quotes all ${#messages[@]} messages"
