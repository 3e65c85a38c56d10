#!/bin/sh
# Runs a command inside a private network namespace with loopback up, so that a server
# under test can listen on port 80 without meeting anything else on the machine.
set -e
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' run_in_namespace "$@"
