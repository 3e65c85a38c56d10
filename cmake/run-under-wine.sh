#!/bin/sh
# Runs a Windows program under Wine in a Wine prefix of the build's own.
#
#   run-under-wine.sh [--isolated] PREFIX PROGRAM [ARGUMENT...]
#
# WEBSERVER_WINEDEBUG, when set, is given to Wine as its WINEDEBUG, to trace a run (for
# instance "+pid,+tid,+seh,+loaddll": the process and thread of each line, each exception,
# and where each module is loaded); Wine then writes the program's trace to its standard
# error (and, with --isolated, that of its own programs to PREFIX.system.log).
#
# The first run creates PREFIX (this takes from ten seconds to a minute); runs that start
# at the same time wait for it under a lock. When the prefix cannot be made within
# WEBSERVER_WINE_INIT_TIMEOUT seconds (default 300), the run fails with a message naming
# the log of the attempt. The program's exit status is passed on.
#
# Wine creates every socket in its server process, one per prefix, which all programs of
# that prefix share. --isolated gives the program a server of its own, started in the
# network namespace that the program runs in: the run takes the prefix for itself, waits
# until the server of an earlier run has ended, and, once the program has ended, waits
# for its own server to end, so that the next run (perhaps in another namespace) starts
# a new one. What Wine's own programs of that server print goes to PREFIX.system.log,
# not to the program's output.
set -eu

isolated=false
if [ "${1:-}" = "--isolated" ]; then
    isolated=true
    shift
fi
if [ "$#" -lt 2 ]; then
    echo "usage: $0 [--isolated] PREFIX PROGRAM [ARGUMENT...]" >&2
    exit 2
fi
prefix=$1
shift
# Wine takes only an absolute prefix.
case $prefix in
/*) ;;
*) prefix=$(pwd)/$prefix ;;
esac

WINEPREFIX=$prefix
# No Wine diagnostics on the program's output unless asked for, and no offer to install
# Mono or Gecko.
WINEDEBUG=${WEBSERVER_WINEDEBUG:--all}
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
# Wine takes the program's code pages from the locale: with none set (a minimal system, a
# container, a login shell of a user), names outside ASCII could not be told to it at all.
case $(locale charmap 2>/dev/null) in
UTF-8) ;;
*)
    LC_ALL=C.UTF-8
    export LC_ALL
    ;;
esac

init_timeout=${WEBSERVER_WINE_INIT_TIMEOUT:-300}
server_timeout=60
ready_mark=$prefix/.webserver-prefix-ready
init_log=$prefix.init.log

mkdir -p "$(dirname "$prefix")"

create_prefix() {
    rm -rf "$prefix"
    echo "Creating the Wine prefix $prefix (once per build folder)..." >&2
    if ! timeout "$init_timeout" wineboot --init >"$init_log" 2>&1 ||
        ! timeout "$init_timeout" wineserver --wait >>"$init_log" 2>&1; then
        # What the attempt left running in this prefix ends with its server.
        timeout "$server_timeout" wineserver --kill >>"$init_log" 2>&1 || true
        echo "error: Wine could not create its prefix $prefix within ${init_timeout} s" \
            "(WEBSERVER_WINE_INIT_TIMEOUT); see $init_log. The next run tries again." >&2
        return 1
    fi
    touch "$ready_mark"
}

wait_for_server_to_end() {
    waited=0
    timeout "$server_timeout" wineserver --wait || waited=$?
    if [ "$waited" -eq 124 ]; then
        echo "error: the Wine server of $prefix did not end within ${server_timeout} s;" \
            "a program of an earlier run may still be running." >&2
    elif [ "$waited" -ne 0 ]; then
        echo "error: cannot wait for the Wine server of $prefix." >&2
    fi
    return "$waited"
}

if [ ! -e "$ready_mark" ]; then
    exec 9>"$prefix.init.lock"
    if ! flock -w "$init_timeout" 9; then
        echo "error: waited ${init_timeout} s for another run to create $prefix." >&2
        exit 1
    fi
    if [ ! -e "$ready_mark" ]; then
        create_prefix || exit 1
    fi
    exec 9>&-
fi

if [ "$isolated" = false ]; then
    exec wine "$@"
fi

exec 8>"$prefix.run.lock"
if ! flock -w "$init_timeout" 8; then
    echo "error: waited ${init_timeout} s for another isolated run of $prefix to end." >&2
    exit 1
fi
wait_for_server_to_end || exit 1

# The first program that a new Wine server runs starts Wine's own programs of the prefix
# (wineboot, services, the driver hosts, explorer), which inherit its standard output and
# error and write there what they print, faults of their own included. A helper program
# comes first, so that they start with its output, in PREFIX.system.log, and stay for
# the run; it waits for a line on a pipe that this script holds open, and ends once the
# program has ended. The program's output is then its own.
system_log=$prefix.system.log
# Emptied first: the helper empties it only once it starts, and the line that an earlier run
# left there would otherwise let the program start first, and Wine's programs with it.
: >"$system_log"
hold=$(mktemp -u "$prefix.hold.XXXXXX")
mkfifo "$hold"
wine cmd.exe /c "echo system programs started& set /p line=" <"$hold" >"$system_log" 2>&1 &
helper=$!
exec 7>"$hold"
rm -f "$hold"
waited=0
while ! grep -q "system programs started" "$system_log" 2>/dev/null; do
    if [ "$waited" -ge "$((init_timeout * 10))" ] || ! kill -0 "$helper" 2>/dev/null; then
        echo "error: Wine's own programs did not start within ${init_timeout} s; see" \
            "$system_log." >&2
        exec 7>&-
        wait "$helper" || true
        exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
done

# The program does not inherit the pipe: whatever it starts that outlives it would hold the
# pipe open, and the helper would wait for ever.
status=0
wine "$@" 7>&- || status=$?
exec 7>&-
wait "$helper" || true
wait_for_server_to_end || exit 1
exit "$status"
