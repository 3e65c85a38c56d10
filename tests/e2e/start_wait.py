"""The wait for a server under test to start, and the account of a start that failed.

A loaded machine slows a start, Wine's most, which first starts programs of its own: a start
still moving after its usual bound is given more time, and one that has stopped moving is
hung. What moves is found in the network namespace that each test gives its server
(run_in_namespace.sh), in which the server, and under Wine its launcher and Wine's own
programs, run.
"""

import os
import time

# How long a start that still moves is waited for in all, and the time within which a
# process of the namespace must have used the processor, or begun, for it to count as moving.
STARTUP_LIMIT_SECONDS = 300
PROGRESS_SECONDS = 10


def namespace_processes():
    """The processes of this network namespace but this one, which the tests give each
    server of their own (run_in_namespace.sh): the server, and under Wine its launcher and
    Wine's own programs. Maps each pid to its state, its processor seconds and its command
    line."""
    own = os.readlink("/proc/self/ns/net")
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            if os.readlink("/proc/{}/ns/net".format(name)) != own:
                continue
            with open("/proc/{}/stat".format(name)) as file:
                stat = file.read()
            with open("/proc/{}/cmdline".format(name), "rb") as file:
                command = file.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue  # Ended meanwhile, or not this user's.
        # The fields after the command's name, which may hold blanks, in parentheses.
        fields = stat[stat.rindex(")") + 2:].split()
        seconds = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        found[int(name)] = (fields[0], seconds, command)
    return found


def describe_start(what, seconds, verdict, logs):
    """The text of a start that failed: what was waited for and for how long, the verdict,
    each process of the namespace, and the end of each log, given as (name, path)."""
    lines = ["waited {:.0f} s for {}: {}".format(seconds, what, verdict),
             "processes of the namespace (pid, state, processor seconds, command):"]
    for pid, (state, used, command) in sorted(namespace_processes().items()):
        lines.append("  {} {} {:.2f} {}".format(pid, state, used, command[:200]))
    for name, path in logs:
        try:
            with open(path, "rb") as file:
                text = file.read()[-2000:].decode(errors="replace")
        except OSError as error:
            text = "(cannot be read: {})".format(error)
        lines.append("{}:\n{}".format(name, text))
    return "\n".join(lines)


def wait_for_start(condition, process, what, seconds, logs=()):
    """Polls condition, what the test waits for (its name), until it holds while process
    runs: seconds, and past them up to STARTUP_LIMIT_SECONDS as long as the start moves (a
    process of the namespace used the processor in the last PROGRESS_SECONDS, or a new one
    began). Fails the test at once when process ends first, and when the wait runs out,
    saying whether the start was hung (it stopped moving) or slow (it still moved), with
    describe_start's account of the processes and of logs."""
    began = time.monotonic()
    window_began, before = began, namespace_processes()
    while not condition():
        waited = time.monotonic() - began
        if process.poll() is not None:
            raise AssertionError(describe_start(
                what, waited, "its process ended with status {}".format(process.returncode),
                logs))
        if time.monotonic() - window_began >= PROGRESS_SECONDS:
            after = namespace_processes()
            moving = any(pid not in before or used > before[pid][1]
                         for pid, (_, used, _) in after.items())
            if waited >= seconds and not moving:
                raise AssertionError(describe_start(what, waited, (
                    "hung, or waiting for something outside it: no process of its namespace "
                    "used the processor or began in the last {} s").format(PROGRESS_SECONDS),
                    logs))
            if waited >= STARTUP_LIMIT_SECONDS:
                raise AssertionError(describe_start(
                    what, waited, "slow: its processes still used the processor", logs))
            window_began, before = time.monotonic(), after
        time.sleep(0.02)
