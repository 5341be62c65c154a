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
        tests=$(grep -o -m1 'tests="[0-9]*"' "$report" | tr -dc 0-9)
        failures=$(grep -o -m1 'failures="[0-9]*"' "$report" | tr -dc 0-9)
        skips=$(grep -o -m1 'skipped="[0-9]*"' "$report" | tr -dc 0-9)
        list_skipped "$report"
    fi
    passed=$((passed + tests - failures - skips))
    failed=$((failed + failures))
    skipped=$((skipped + skips))
    if ((status != 0 && failures == 0)); then
        failed=$((failed + 1))
    fi
}

# Each test of a ctest JUnit report that did not run, with the line GoogleTest
# printed after "Skipped" (the test's reason).
list_skipped() { # REPORT
    awk '
        function unescape(text) {
            gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
            gsub(/&apos;/, "\047", text); gsub(/&amp;/, "\\&", text)
            return text
        }
        /<testcase / {
            name = ""
            if (match($0, /name="[^"]*"/)) name = substr($0, RSTART + 6, RLENGTH - 7)
            sub(/  #.*/, "", name)
            pending = / status="notrun"/
            reason = ""
        }
        pending && after_skip { reason = $0; after_skip = 0 }
        pending && /: Skipped$/ { after_skip = 1 }
        pending && /<\/testcase>/ {
            print "skipped: " unescape(name) (reason == "" ? "" : ": " unescape(reason))
            pending = 0
        }' "$1"
}
