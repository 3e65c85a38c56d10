#!/bin/bash
# Builds everything and runs every test: the Linux build, the Linux build under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer, a short run
# of each fuzz target, and the Windows build under Wine. Runs as any user: the tests that
# need a private network or mount namespace make one with unshare, inside a user namespace
# of their own when the user is not root.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh
jobs=$(nproc)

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
    cmake -S . -B "${folder}" "$@"
    cmake --build "${folder}" --parallel "${jobs}"
    local status=0
    ctest --test-dir "${folder}" --output-on-failure --parallel "${jobs}" || status=$?
    show_skips "${folder}"
    return "${status}"
}

run_suite build/linux -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build/linux-asan -DCMAKE_BUILD_TYPE=Debug -DWEBSERVER_SANITIZE=address,undefined
run_suite build/linux-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWEBSERVER_SANITIZE=thread

fuzz_seconds=20
echo "=== build/fuzz"
cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DWEBSERVER_FUZZ=ON -DWEBSERVER_BUILD_TESTS=OFF
cmake --build build/fuzz --parallel "${jobs}"
echo "Fuzz smoke run: each fuzz target for ${fuzz_seconds} s from a copy of fuzz/corpus"
fuzz/run.sh build/fuzz "${fuzz_seconds}"

if [[ -f cmake/mingw-w64-x86_64.cmake ]]; then
    run_suite build/windows -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
fi
echo "All test suites passed."
