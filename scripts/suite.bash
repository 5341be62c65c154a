# shellcheck shell=bash
# Runs a build's test suite with ctest and counts its results, for the
# scripts that end with a summary line. A skipped test counts only as
# skipped, and is listed with the reason it gave.

passed=0
failed=0
skipped=0

# Runs ctest in BUILD_DIR with any further ctest options and adds its results
# to passed, failed and skipped. A test that runs a whole GoogleTest program
# (a build whose programs run under an emulator; gtest-reports.list names
# them) counts as the cases of its report in gtest-reports/, or as one
# failure where it left none. A ctest run that fails without saying which
# test failed counts as one failure.
run_suite() { # BUILD_DIR [CTEST_OPTION...]
    local dir=$1
    shift
    local report=$dir/ctest-report.xml
    rm -rf "$report" "$dir/gtest-reports"
    local status=0
    (cd "$dir" && ctest --output-on-failure --output-junit ctest-report.xml "$@") || status=$?
    local tests=0 failures=0 skips=0
    if [[ -f $report ]]; then
        # The counts, then the skipped tests; the report's own XML parser,
        # never grep.
        {
            read -r tests failures skips
            cat
        } < <(python3 - "$report" "$dir/gtest-reports" <<'PYTHON'
import os
import sys
import xml.etree.ElementTree as ElementTree

whole_programs = set()
if os.path.exists(sys.argv[2] + ".list"):
    with open(sys.argv[2] + ".list", encoding="utf-8") as listed:
        whole_programs = set(listed.read().split())
tests = failures = 0
skipped = []
for case in ElementTree.parse(sys.argv[1]).getroot().iter("testcase"):
    name = case.get("name", "").split("  #")[0]
    status = case.get("status")
    cases = os.path.join(sys.argv[2], name + ".xml")
    if name in whole_programs and status != "notrun" and not os.path.exists(cases):
        print(f"suite: {name} wrote no report of its cases", file=sys.stderr)
        tests += 1
        failures += 1
        continue
    if os.path.exists(cases):
        failed_cases = 0
        for each in ElementTree.parse(cases).getroot().iter("testcase"):
            tests += 1
            if each.find("failure") is not None:
                failed_cases += 1
            elif each.get("result") == "skipped":
                # The message is the place, then the reason.
                lines = (each.find("skipped").get("message") or "").splitlines()
                skipped.append((f"{each.get('classname')}.{each.get('name')}",
                                lines[-1] if len(lines) > 1 else ""))
        # A program that failed with every case passed (it crashed on its
        # way out, say) fails once.
        failures += failed_cases or (1 if status == "fail" else 0)
        continue
    tests += 1
    if status == "fail":
        failures += 1
    elif status == "notrun":
        # GoogleTest prints the reason on the line after "...: Skipped".
        lines = (case.findtext("system-out") or "").splitlines()
        skipped.append((name, next((after for before, after in zip(lines, lines[1:])
                                    if before.endswith(": Skipped")), "")))
print(tests, failures, len(skipped))
for name, reason in skipped:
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
