#!/bin/bash
# Builds everything and runs every test: the Linux build, the Linux build under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer, a short run
# of each fuzz target, and the Windows build under Wine. Stops at the first suite that
# fails. Each suite ends with its counts of tests passed, failed and skipped (a test of
# CTest, one executable or script, is skipped when it skipped a case and failed none), and
# the whole run with the sum of them. Runs as any user: the tests that need a private
# network or mount namespace make one with unshare, inside a user namespace of their own
# when the user is not root.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
jobs=$(nproc)

# The counts of the whole run: CTest's tests of each suite and the fuzz targets that passed,
# failed and were skipped; and the step that runs, for the line that ends a run cut short.
total_passed=0
total_failed=0
total_skipped=0
step="the start"

# Ends every run, also one that a failure stops, with the counts of all that ran. A step
# that failed without a failed test (a build, a configuration) counts as one failure.
finish() {
    local status=$?
    if [[ ${status} -eq 0 ]]; then
        echo "All test suites passed; each skipped test is listed above with its reason."
    else
        echo "Stopped at the first failure, in ${step} (status ${status})."
        if [[ ${total_failed} -eq 0 ]]; then
            total_failed=1
        fi
    fi
    echo "Total: ${total_passed} passed, ${total_failed} failed, ${total_skipped} skipped"
}
trap finish EXIT

# Prints the counts of the suite in folder $1 from CTest's JUnit report $2, and adds them to
# the whole run's.
count_suite() {
    local counts passed failed skipped
    counts=$(python3 -c '
import sys
import xml.etree.ElementTree as tree
try:
    suite = tree.parse(sys.argv[1]).getroot()
except (OSError, tree.ParseError):
    print("0 0 0")
    sys.exit()
tests, failed, skipped = (int(suite.get(name, "0")) for name in ("tests", "failures", "skipped"))
print(tests - failed - skipped, failed, skipped)' "$2")
    read -r passed failed skipped <<<"${counts}"
    echo "$1: ${passed} passed, ${failed} failed, ${skipped} skipped"
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + failed))
    total_skipped=$((total_skipped + skipped))
}

# CTest shows the output of failed tests only: print, for each test of the last run of the
# suite in folder $1, the "skipped: CASE: REASON" lines with which it said what it could not
# run here (a skipped test does not fail the run).
show_skips() {
    local log=$1/Testing/Temporary/LastTest.log
    if [[ -f ${log} ]]; then
        awk '/^[0-9]+\/[0-9]+ Testing: / { test = $3 } /^skipped: / { print test ": " $0 }' \
            "${log}"
    fi
}

run_suite() {
    local folder=$1
    shift
    echo "=== ${folder}"
    step="the build of ${folder}"
    cmake -S . -B "${folder}" "$@"
    cmake --build "${folder}" --parallel "${jobs}"
    step="the tests of ${folder}"
    local status=0 report=${folder}/Testing/Temporary/results.xml
    rm -f "${report}"
    ctest --test-dir "${folder}" --output-on-failure --parallel "${jobs}" \
        --output-junit "$(pwd)/${report}" || status=$?
    show_skips "${folder}"
    count_suite "${folder}" "${report}"
    return "${status}"
}

run_suite build/linux -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build/linux-asan -DCMAKE_BUILD_TYPE=Debug -DWEBSERVER_SANITIZE=address,undefined
run_suite build/linux-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEBSERVER_SANITIZE=thread

fuzz_seconds=20
echo "=== build/fuzz"
step="the build of build/fuzz"
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DWEBSERVER_FUZZ=ON -DWEBSERVER_BUILD_TESTS=OFF
cmake --build build/fuzz --parallel "${jobs}"
echo "Fuzz smoke run: each fuzz target for ${fuzz_seconds} s from a copy of fuzz/corpus"
step="the fuzz run"
fuzz_status=0
fuzz/run.sh build/fuzz "${fuzz_seconds}" | tee build/fuzz/run.txt || fuzz_status=$?
fuzz_passed=$(grep -c '^fuzz .*: .*no crash$' build/fuzz/run.txt || true)
fuzz_failed=$(grep -c '^fuzz .*: FAILED' build/fuzz/run.txt || true)
echo "build/fuzz: ${fuzz_passed} passed, ${fuzz_failed} failed, 0 skipped"
total_passed=$((total_passed + fuzz_passed))
total_failed=$((total_failed + fuzz_failed))
if [[ ${fuzz_status} -ne 0 ]]; then
    exit "${fuzz_status}"
fi

if [[ -f cmake/mingw-w64-x86_64.cmake ]]; then
    run_suite build/windows -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
fi
