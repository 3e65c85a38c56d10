#!/bin/bash
# Installs, from the distribution's packages, whatever the build and the tests need and
# the machine lacks. Needs root (or sudo) only when something is missing; a user who is not
# root, on a machine without sudo, is told what to install as root instead.
#
#   install-dependencies.sh [--native-only | --server-only] [--list-missing]
#
# --native-only: only what the Linux build of the server and its tests need.
# --server-only: only what building the server and serving port 80 with it need.
# --list-missing: installs nothing; prints the packages that are missing, on one line.
set -euo pipefail

selection=all
list_missing=false
for option in "$@"; do
    case ${option} in
    --native-only) selection=native ;;
    --server-only) selection=server ;;
    --list-missing) list_missing=true ;;
    *)
        echo "usage: $0 [--native-only | --server-only] [--list-missing]" >&2
        exit 2
        ;;
    esac
done

# libcap2-bin: setcap, with which scripts/serve.sh lets the server bind port 80 for a user
# who is not root.
packages=(cmake make g++ libgtest-dev libgmock-dev googletest python3 iproute2 util-linux
          mount libcap2-bin g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
          locales clang libclang-rt-dev)
if [[ ${selection} == native ]]; then
    packages=(cmake make g++ libgtest-dev libgmock-dev googletest python3 iproute2 util-linux
              libcap2-bin)
elif [[ ${selection} == server ]]; then
    packages=(cmake make g++ libcap2-bin)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
        missing+=("$package")
    fi
done
if [[ ${list_missing} == true ]]; then
    echo "${missing[*]}"
    exit 0
fi
if [[ ${#missing[@]} -eq 0 ]]; then
    exit 0
fi

run_as_root=()
if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
        echo "error: these packages are missing: ${missing[*]}" >&2
        echo "Installing them needs root, and this machine has no sudo. As root, run:" >&2
        echo "    apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
        echo "and then try again." >&2
        exit 1
    fi
    run_as_root=(sudo)
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${run_as_root[@]}" apt-get update
"${run_as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
