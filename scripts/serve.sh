#!/bin/bash
# Builds the server and runs it on the sample site: build/release/bin/webserver serves
# build/release/webroot on port 80 until Enter is pressed (or Ctrl+C).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
configure=(cmake -S . -B "${build}" -DCMAKE_BUILD_TYPE=Release -DWEBSERVER_BUILD_TESTS=OFF)
compile=(cmake --build "${build}" --parallel "$(nproc)")

# Port 80 is a privileged port on Linux. Root binds it; so does any user where the system
# lets every user bind it; otherwise the executable is given the right to bind it through
# sudo once it is built. Without sudo, an executable that root has given the right is
# served when the build leaves it as it is; else say what to run as root.
# Whether root has given the executable the right to bind ports below 1024. A build that
# writes the executable anew takes the right away.
may_bind_port() {
    local getcap
    getcap=$(PATH=${PATH}:/usr/sbin:/sbin command -v getcap) || return 1
    "${getcap}" "$1" | grep -q cap_net_bind_service
}

unprivileged_port_start=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null ||
    echo 1024)
grant_port=false
if [[ $(id -u) -ne 0 && ${unprivileged_port_start} -gt 80 ]]; then
    grant_port=true
    if ! command -v sudo >/dev/null; then
        user=$(id -un)
        missing=$(scripts/install-dependencies.sh --server-only --list-missing)
        if [[ -z ${missing} ]] && "${configure[@]}" && "${compile[@]}" &&
            may_bind_port "${build}/bin/webserver"; then
            echo "Serving ${build}/webroot at http://localhost/"
            exec "${build}/bin/webserver"
        fi
        install=""
        if [[ -n ${missing} ]]; then
            install="apt-get update && apt-get install -y --no-install-recommends ${missing}"
        fi
        cat >&2 <<MESSAGE
error: only root may bind port 80 here, and this machine has no sudo. As root, either
  run scripts/serve.sh itself,
  or let ${user} use sudo: apt-get install sudo && usermod -aG sudo ${user} (then log in again),
  or let ${user} build and start the server:${install:+ first, as root,
      ${install}
  then,} as ${user}, in $(pwd):
      ${configure[*]}
      ${compile[*]}
  then, as root:
      setcap cap_net_bind_service=+ep $(pwd)/${build}/bin/webserver
  and, as ${user}: scripts/serve.sh (again after each build that changes the executable)
MESSAGE
        exit 1
    fi
fi

scripts/install-dependencies.sh --server-only
"${configure[@]}"
"${compile[@]}"

if [[ ${grant_port} == true ]]; then
    sudo setcap cap_net_bind_service=+ep "${build}/bin/webserver"
fi
echo "Serving ${build}/webroot at http://localhost/"
exec "${build}/bin/webserver"
