#!/bin/sh
# Runs a command inside a private network namespace with loopback up, so that a server
# under test can listen on port 80 without meeting anything else on the machine. A user who
# is not root gets the namespace inside a user namespace of its own, in which that user is
# root: port 80, and the mounts of the fault tests, are then its to use there.
set -e
if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' run_in_namespace "$@"
fi
exec unshare --user --map-root-user --net -- sh -c 'ip link set lo up && exec "$@"' \
    run_in_namespace "$@"
