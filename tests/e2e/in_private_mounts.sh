#!/bin/sh
# Runs a command in a private mount namespace of its own, so that what it mounts nothing
# else on the machine sees. Where none can be made (unshare cannot make the mounts private
# where / is no mount point, as in a plain chroot), it runs the command in the mount
# namespace it has, with the reason in WEBSERVER_NO_PRIVATE_MOUNTS: the cases that mount
# then skip with it, and the others run as usual.
set -e
private="unshare --mount --propagation private"
if failure=$($private -- true 2>&1); then
    exec $private -- "$@"
fi
WEBSERVER_NO_PRIVATE_MOUNTS="no private mount namespace can be made here ($private: $failure)"
export WEBSERVER_NO_PRIVATE_MOUNTS
exec "$@"
