#!/bin/bash
# Builds the server and runs it on the sample site: build/bin/webserver serves
# build/webroot on port 80 until Enter is pressed.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-dependencies.sh --native-only
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DWEBSERVER_BUILD_TESTS=OFF
cmake --build build --parallel "$(nproc)"

# Port 80 is a privileged port on Linux: run as root, or let the executable bind it.
if [[ $(id -u) -ne 0 ]]; then
    sudo setcap cap_net_bind_service=+ep build/bin/webserver
fi
echo "Serving build/webroot at http://localhost/"
exec build/bin/webserver
