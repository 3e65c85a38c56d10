#!/bin/sh
# Runs a command inside a private network namespace with loopback up, so that a server
# under test can listen on port 80 without meeting anything else on the machine. A user who
# is not root gets the namespace inside a user namespace of its own, in which that user is
# root: port 80, and the mounts of the fault tests, are then its to use there. Where no
# such namespace can be made, it says why and ends with the skip status (77, CTest's
# SKIP_RETURN_CODE on the tests that run through it) without running the command.
set -e
skipped_exit_code=77
if [ "$(id -u)" -eq 0 ]; then
    namespace="unshare --net"
else
    namespace="unshare --user --map-root-user --net"
fi
if ! failure=$($namespace -- true 2>&1); then
    echo "skipped: no private network namespace can be made here ($namespace: $failure)" >&2
    exit "$skipped_exit_code"
fi
exec $namespace -- sh -c 'ip link set lo up && exec "$@"' run_in_namespace "$@"
