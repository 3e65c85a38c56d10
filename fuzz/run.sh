#!/bin/bash
# Runs the fuzz targets of a build made with -DWEBSERVER_FUZZ=ON, each for a bounded time,
# from a copy of the seed corpus in the build folder: the seeds in the tree never change.
# Fails when a target finds a crash, a leak or a broken check, and then shows its report.
#
# Usage: fuzz/run.sh BUILD_FOLDER SECONDS_PER_TARGET [TARGET...] [-- LIBFUZZER_OPTION...]
# Without TARGET, runs all of them. The corpus that a run grows stays in
# BUILD_FOLDER/fuzz-work/TARGET/corpus, and a crashing input in BUILD_FOLDER/fuzz-work/TARGET/.
set -euo pipefail

if [[ $# -lt 2 ]]; then
    echo "usage: $0 BUILD_FOLDER SECONDS_PER_TARGET [TARGET...] [-- LIBFUZZER_OPTION...]" >&2
    exit 2
fi
source_folder=$(cd "$(dirname "$0")" && pwd)
build_folder=$(cd "$1" && pwd)
seconds=$2
shift 2
targets=()
while [[ $# -gt 0 && "$1" != "--" ]]; do
    targets+=("$1")
    shift
done
[[ "${1:-}" == "--" ]] && shift
if [[ ${#targets[@]} -eq 0 ]]; then
    targets=(request_parser path_helpers reply_builder)
fi

failed=0
for target in "${targets[@]}"; do
    work="${build_folder}/fuzz-work/${target}"
    rm -rf "${work}"
    mkdir -p "${work}/tmp"
    cp -r "${source_folder}/corpus/${target}" "${work}/corpus"
    # A target that builds a fixture site builds it there and removes it at its end.
    if TMPDIR="${work}/tmp" "${build_folder}/fuzz/${target}" \
        -max_total_time="${seconds}" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -dict="${source_folder}/http.dict" -artifact_prefix="${work}/" "$@" \
        "${work}/corpus" >"${work}/log.txt" 2>&1; then
        runs=$(grep -o 'Done [0-9]* runs' "${work}/log.txt" | grep -o '[0-9]*' || true)
        echo "fuzz ${target}: ${seconds} s${runs:+, ${runs} inputs}, no crash"
    else
        echo "fuzz ${target}: FAILED, report in ${work}/log.txt:"
        tail -n 40 "${work}/log.txt"
        failed=1
    fi
done
exit "${failed}"
