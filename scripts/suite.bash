# shellcheck shell=bash
# Runs a build's test suite with ctest and counts its results, for the
# scripts that end with a summary line. A skipped test counts only as
# skipped, and is listed with the reason it gave.

passed=0
failed=0
skipped=0

# Runs ctest in BUILD_DIR with any further ctest options and adds its results
# to passed, failed and skipped. A ctest run that fails without saying which
# test failed counts as one failure.
run_suite() { # BUILD_DIR [CTEST_OPTION...]
    local dir=$1
    shift
    local report=$dir/ctest-report.xml
    rm -f "$report"
    local status=0
    (cd "$dir" && ctest --output-on-failure --output-junit ctest-report.xml "$@") || status=$?
    local tests=0 failures=0 skips=0
    if [[ -f $report ]]; then
        # The counts, then the skipped tests; the report's own XML parser,
        # never grep.
        {
            read -r tests failures skips
            cat
        } < <(python3 - "$report" <<'PYTHON'
import sys
import xml.etree.ElementTree as ElementTree

suite = ElementTree.parse(sys.argv[1]).getroot()
print(suite.get("tests", "0"), suite.get("failures", "0"), suite.get("skipped", "0"))
for case in suite.iter("testcase"):
    if case.get("status") != "notrun":
        continue
    name = case.get("name", "").split("  #")[0]
    # GoogleTest prints the reason on the line after "...: Skipped".
    lines = (case.findtext("system-out") or "").splitlines()
    reason = next((after for before, after in zip(lines, lines[1:])
                   if before.endswith(": Skipped")), "")
    print(f"skipped: {name}" + (f": {reason}" if reason else ""))
PYTHON
        )
    fi
    passed=$((passed + tests - failures - skips))
    failed=$((failed + failures))
    skipped=$((skipped + skips))
    if ((status != 0 && failures == 0)); then
        failed=$((failed + 1))
    fi
}
