#!/bin/bash
# Benchmark and load harness: builds the server in release mode and measures it beside
# nginx and lighttpd inside a private network namespace. Takes a few minutes; stops by
# itself. Settings, from the environment:
#   BENCH_SECONDS      length of each wrk run (3)
#   BENCH_CONNECTIONS  wrk connection counts (1,16,64,256)
#   BENCH_SOAK_SECONDS length of the soak (60)
#   BENCH_IDLE         idle connections held at once (10000)
#   BENCH_CORES        nginx workers of the worker-per-core peer (nproc)
#   BENCH_WRK_THREADS  wrk threads (half the cores, at most the connections)
#   BENCH_BUILD_DIR    build folder (build-bench)
# Any arguments go to bench.py as they are (for example --skip-load).
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
    echo "bench/run.sh: needs root, for a private network namespace (unshare --net)" >&2
    exit 2
fi

bench_folder="$(cd "$(dirname "$0")" && pwd)"
repository="$(dirname "$bench_folder")"
build_folder="${BENCH_BUILD_DIR:-$repository/build-bench}"

export PATH="$PATH:/usr/sbin:/sbin"
missing=()
for tool in cmake wrk nginx lighttpd python3 prlimit unshare ip; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        missing+=("$tool")
    fi
done
if [[ ${#missing[@]} -gt 0 ]]; then
    echo "bench/run.sh: missing ${missing[*]}; on Debian:" >&2
    echo "  apt-get install -y cmake g++ wrk nginx lighttpd python3 util-linux iproute2" >&2
    exit 2
fi

cmake -S "$repository" -B "$build_folder" -DCMAKE_BUILD_TYPE=Release \
    -DWEBSERVER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_folder" -j "$(nproc)" >/dev/null

# Every connection of the load section needs a descriptor on each end.
ulimit -n "$(ulimit -Hn)"

exec unshare --net -- sh -c 'ip link set lo up && exec python3 -B "$@"' bench \
    "$bench_folder/bench.py" \
    --executable "$build_folder/bin/webserver" \
    --results "$build_folder/bench-results" \
    --seconds "${BENCH_SECONDS:-3}" \
    --connections "${BENCH_CONNECTIONS:-1,16,64,256}" \
    --soak-seconds "${BENCH_SOAK_SECONDS:-60}" \
    --idle "${BENCH_IDLE:-10000}" \
    --cores "${BENCH_CORES:-$(nproc)}" \
    --wrk-threads "${BENCH_WRK_THREADS:-0}" \
    "$@"
