#!/bin/bash
# Profiles the server's request path: builds a release build with symbols and frame
# pointers, drives it with wrk inside a private network namespace and prints perf's top
# entries for the small-file and the large-file load. Settings, from the environment:
#   PROFILE_SECONDS    length of each recorded load (3)
#   PROFILE_BUILD_DIR  build folder (build-bench-profile)
#   PROFILE_KEEP       a folder that keeps the perf data (by default it is removed)
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
    echo "bench/profile.sh: needs root, for a private network namespace and perf" >&2
    exit 2
fi

bench_folder="$(cd "$(dirname "$0")" && pwd)"
repository="$(dirname "$bench_folder")"
build_folder="${PROFILE_BUILD_DIR:-$repository/build-bench-profile}"
export PATH="$PATH:/usr/sbin:/sbin"

for tool in cmake wrk perf strace python3 unshare ip; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "bench/profile.sh: missing $tool (apt-get install -y linux-perf strace wrk)" >&2
        exit 2
    fi
done

cmake -S "$repository" -B "$build_folder" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-g -fno-omit-frame-pointer" -DWEBSERVER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_folder" -j "$(nproc)" >/dev/null

keep=()
if [[ -n "${PROFILE_KEEP:-}" ]]; then
    keep=(--output "$PROFILE_KEEP")
fi
exec unshare --net -- sh -c 'ip link set lo up && exec python3 -B "$@"' profile \
    "$bench_folder/profile.py" \
    --executable "$build_folder/bin/webserver" \
    "${keep[@]}" \
    --seconds "${PROFILE_SECONDS:-3}" \
    "$@"
