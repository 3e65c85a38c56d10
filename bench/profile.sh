#!/bin/bash
# Profiles the server's request path: builds a release build with symbols and frame
# pointers, drives it with wrk inside a private network namespace and prints perf's top
# entries for the small-file and the large-file load, the accepting thread's serial path
# by step, and the floor that the same system calls set in a loop of their own
# (serial_floor.cpp, built here; not part of the server). With --flood it profiles the
# flood of clients that have gone (bench/flood.py) instead, per connection taken. Settings,
# from the environment:
#   PROFILE_SECONDS       length of each recorded load (3)
#   PROFILE_SERVER_CORES  a taskset list that confines the server, wrk on the other cores
#                         (unset: no confinement)
#   PROFILE_BUILD_DIR     build folder (build/bench-profile)
#   PROFILE_KEEP          a folder that keeps the perf data (by default it is removed)
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
    echo "bench/profile.sh: needs root, for a private network namespace and perf" >&2
    exit 2
fi

bench_folder="$(cd "$(dirname "$0")" && pwd)"
repository="$(dirname "$bench_folder")"
build_folder="${PROFILE_BUILD_DIR:-$repository/build/bench-profile}"
export PATH="$PATH:/usr/sbin:/sbin"

for tool in cmake g++ wrk perf strace taskset python3 unshare ip; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "bench/profile.sh: missing $tool (apt-get install -y linux-perf strace wrk)" >&2
        exit 2
    fi
done

cmake -S "$repository" -B "$build_folder" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-g -fno-omit-frame-pointer" -DWEBSERVER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_folder" -j "${BENCH_BUILD_JOBS:-8}" >/dev/null
g++ -std=c++17 -O2 -Wall -Wextra -Werror -pthread "$bench_folder/serial_floor.cpp" \
    -o "$build_folder/serial_floor"

keep=()
if [[ -n "${PROFILE_KEEP:-}" ]]; then
    keep=(--output "$PROFILE_KEEP")
fi
exec unshare --net -- sh -c 'ip link set lo up && exec python3 -B "$@"' profile \
    "$bench_folder/profile.py" \
    --executable "$build_folder/bin/webserver" \
    "${keep[@]}" \
    --seconds "${PROFILE_SECONDS:-3}" \
    --server-cores "${PROFILE_SERVER_CORES:-}" \
    --floor "$build_folder/serial_floor" \
    "$@"
