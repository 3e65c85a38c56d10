#!/bin/bash
# Benchmark and load harness: builds the server in release mode and measures it beside
# nginx and lighttpd inside a private network namespace. Takes a few minutes; stops by
# itself. Settings, from the environment:
#   BENCH_SECONDS        length of each wrk run (3)
#   BENCH_CONNECTIONS    wrk connection counts (1,16,64,256)
#   BENCH_ROWS           rows instead of every file at every count ("1KiB:1,64 1MiB:16")
#   BENCH_SERVER_CORES   taskset lists, one table each ("0-1 0-3 0-7"): every server
#                        confined to those cores, wrk on the others; unset or "unconfined"
#                        for every process on every core
#   BENCH_BEFORE_REV     a git revision built as a second copy of our server, "ours-before"
#   BENCH_SOAK_SECONDS   length of the soak (60)
#   BENCH_IDLE           idle connections held at once (10000)
#   BENCH_MEMORY_SECONDS length of the mixed load before the idle memory is read (10)
#   BENCH_MEMORY_IDLE    idle seconds after it before the memory is read (60)
#   BENCH_CORES          nginx workers of the worker-per-core peer when unconfined (nproc)
#   BENCH_WRK_THREADS    wrk threads (confined: one per wrk core; else half the cores;
#                        never more than the connections)
#   BENCH_PACED_RATES    requests a second of the paced section, one connection at a
#                        time (100,1000,4000; empty for no paced section)
#   BENCH_PACED_SECONDS  length of each paced run (6)
#   BENCH_PACED_IDLE     idle seconds over which each server's processor time is read (10)
#   BENCH_BUILD_DIR      build folder (build/bench)
#   BENCH_BUILD_JOBS     parallel build jobs (8)
# The abuse row (honest GETs beside clients that hold the server; --only-abuse to run it
# alone, --skip-abuse to leave it out; its slowhttptest phases need Debian's slowhttptest):
#   BENCH_ABUSE_LIMIT         open-file limit while idle and trickling clients hold it (256)
#   BENCH_ABUSE_MEMORY_LIMIT  open-file limit under non-readers and slowhttptest (1024)
#   BENCH_ABUSE_SECONDS       length of each phase (15)
#   BENCH_ABUSE_IDLE, BENCH_ABUSE_TRICKLE   idle and trickling clients (200, 100)
#   BENCH_ABUSE_NON_READERS   clients that ask for 4 MiB and never read (200)
#   BENCH_ABUSE_SLOW          slowhttptest's connections per attack (1000)
#   BENCH_ABUSE_PHASES        the phases, of hold,non-readers,slow-read,slow-headers,slow-body,
#                             flood (clients that send a GET and go, on two server cores)
# The results start with the processor's model and the kernel's mitigations (machine.py).
# Any arguments go to bench.py as they are (for example --skip-load).
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
    echo "bench/run.sh: needs root, for a private network namespace (unshare --net)" >&2
    exit 2
fi

bench_folder="$(cd "$(dirname "$0")" && pwd)"
repository="$(dirname "$bench_folder")"
build_folder="${BENCH_BUILD_DIR:-$repository/build/bench}"

export PATH="$PATH:/usr/sbin:/sbin"
missing=()
for tool in cmake git wrk nginx lighttpd python3 prlimit taskset unshare ip; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        missing+=("$tool")
    fi
done
if [[ ${#missing[@]} -gt 0 ]]; then
    echo "bench/run.sh: missing ${missing[*]}; on Debian:" >&2
    echo "  apt-get install -y cmake g++ git wrk nginx lighttpd python3 util-linux iproute2" >&2
    exit 2
fi

jobs="${BENCH_BUILD_JOBS:-8}"
build_release() {
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DWEBSERVER_BUILD_TESTS=OFF >/dev/null
    cmake --build "$2" -j "$jobs" >/dev/null
}
build_release "$repository" "$build_folder"

# The revision to compare with is built from a worktree of its own under the build folder,
# which is removed again once its executable is built (also when the build fails).
before=()
if [[ -n "${BENCH_BEFORE_REV:-}" ]]; then
    revision="$(git -C "$repository" rev-parse --verify "${BENCH_BEFORE_REV}^{commit}")"
    before_source="$build_folder/before-source"
    before_build="$build_folder/before-build"
    remove_before_source() {
        git -C "$repository" worktree remove --force "$before_source" >/dev/null 2>&1 || true
    }
    remove_before_source
    trap remove_before_source EXIT
    git -C "$repository" worktree add --detach "$before_source" "$revision" >/dev/null 2>&1
    build_release "$before_source" "$before_build"
    remove_before_source
    trap - EXIT
    before=(--before-executable "$before_build/bin/webserver")
    echo "ours-before: ${BENCH_BEFORE_REV} ($revision)"
fi

# The abuse row's settings (see abuse.py).
abuse=(--abuse-limit "${BENCH_ABUSE_LIMIT:-256}"
    --abuse-memory-limit "${BENCH_ABUSE_MEMORY_LIMIT:-1024}"
    --abuse-seconds "${BENCH_ABUSE_SECONDS:-15}"
    --abuse-idle "${BENCH_ABUSE_IDLE:-200}"
    --abuse-trickle "${BENCH_ABUSE_TRICKLE:-100}"
    --abuse-non-readers "${BENCH_ABUSE_NON_READERS:-200}"
    --abuse-slow "${BENCH_ABUSE_SLOW:-1000}"
    --abuse-phases "${BENCH_ABUSE_PHASES:-hold,non-readers,slow-read,slow-headers,slow-body,flood}")

# The paced section: one connection at a time at fixed rates, processor time per request.
paced=(--paced-rates "${BENCH_PACED_RATES-100,1000,4000}"
       --paced-seconds "${BENCH_PACED_SECONDS:-6}"
       --paced-idle-seconds "${BENCH_PACED_IDLE:-10}")

# Every connection of the load section needs a descriptor on each end.
ulimit -n "$(ulimit -Hn)"

exec unshare --net -- sh -c 'ip link set lo up && exec python3 -B "$@"' bench \
    "$bench_folder/bench.py" \
    --executable "$build_folder/bin/webserver" \
    --results "$build_folder/bench-results" \
    --seconds "${BENCH_SECONDS:-3}" \
    --connections "${BENCH_CONNECTIONS:-1,16,64,256}" \
    --rows "${BENCH_ROWS:-}" \
    --server-cores "${BENCH_SERVER_CORES:-}" \
    --soak-seconds "${BENCH_SOAK_SECONDS:-60}" \
    --idle "${BENCH_IDLE:-10000}" \
    --memory-seconds "${BENCH_MEMORY_SECONDS:-10}" \
    --memory-idle-seconds "${BENCH_MEMORY_IDLE:-60}" \
    --cores "${BENCH_CORES:-$(nproc)}" \
    --wrk-threads "${BENCH_WRK_THREADS:-0}" \
    "${before[@]}" \
    "${abuse[@]}" \
    "${paced[@]}" \
    "$@"
