#!/usr/bin/env bash
# Renders the manual page as man(1) would, for a terminal and for print, and
# fails on any warning; then checks that the page quotes every fixed text the
# program prints, describes every status it exits with and no other, as the
# program's own tables of them (Messages.h) list them, and heads its FILES
# section with the cases of what an output path holds that the program's
# plan tells apart (Plan.h), in order, so the page cannot drift from the
# program unnoticed.
#
#   manual_test.sh PAGE PACK_TOOL
#
# PACK_TOOL is the build's orepack-pack, which lists those tables.
set -euo pipefail

page=$1
pack_tool=$2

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

listed=$("$pack_tool" --list-messages) || fail "$pack_tool --list-messages failed"
[[ -n $listed ]] || fail "$pack_tool --list-messages listed nothing"
mapfile -t messages <<<"$listed"
missing=()
for message in "${messages[@]}"; do
    [[ $text == *"$message"* ]] || missing+=("'$message'")
done
((${#missing[@]} == 0)) || fail "the page does not quote: ${missing[*]}"

# Each entry of the EXIT STATUS section, ".B 0" or ".BR 255 ...", after .TP.
documented=$(awk '
    /^\.SH/ { section = $0; previous = ""; next }
    section == ".SH \"EXIT STATUS\"" && previous == ".TP" && /^\.BR? [0-9]+/ { print $2 }
    { previous = $0 }' "$page" | sort -n)
statuses=$("$pack_tool" --list-statuses | sort -n) || fail "$pack_tool --list-statuses failed"
[[ -n $statuses ]] || fail "$pack_tool --list-statuses listed nothing"
[[ $documented == "$statuses" ]] ||
    fail "the page's statuses (${documented//$'\n'/ }) are not the program's (${statuses//$'\n'/ })"

# Each entry of the FILES section: the line after .TP.
headed=$(awk '
    /^\.SH/ { section = $0; previous = ""; next }
    section == ".SH FILES" && previous == ".TP" { print }
    { previous = $0 }' "$page")
cases=$("$pack_tool" --list-output-cases) || fail "$pack_tool --list-output-cases failed"
[[ -n $cases ]] || fail "$pack_tool --list-output-cases listed nothing"
[[ $headed == "$cases" ]] ||
    fail "the page's FILES entries (${headed//$'\n'/, }) are not the program's cases (${cases//$'\n'/, })"
echo "manual_test: renders without warnings, quotes all ${#messages[@]} messages," \
    "describes all $(wc -l <<<"$statuses") statuses and all $(wc -l <<<"$cases") output cases"
