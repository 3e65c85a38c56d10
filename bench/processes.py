"""Starting, watching and stopping the processes that the harness runs.

Every process is started with a parent-death signal, so that it ends with the harness even
when the harness itself is killed; everything else is stopped by its own process id.
"""

import ctypes
import os
import signal
import subprocess
import time

PR_SET_PDEATHSIG = 1
STOP_SECONDS = 10


def _die_with_parent():
    """Runs in the child before exec: ask for SIGKILL when the harness goes away."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def start(command, stdout, stderr, stdin=subprocess.DEVNULL, cwd=None):
    """Starts command; stdout and stderr are paths of files that receive its output."""
    with open(stdout, "wb") as out, open(stderr, "wb") as err:
        return subprocess.Popen(command, stdin=stdin, stdout=out, stderr=err, cwd=cwd,
                                preexec_fn=_die_with_parent)


def wait_for(condition, seconds, what):
    """Polls condition until it holds; raises RuntimeError naming what after seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise RuntimeError("timed out waiting for " + what)


def children_of(pid):
    """Process ids whose parent is pid (one level: nginx's workers of its master)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/{}/stat".format(entry)) as file:
                fields = file.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def status_field(pid, name):
    """A number from /proc/PID/status (in kB for the Vm fields), 0 when the process is gone."""
    try:
        with open("/proc/{}/status".format(pid)) as file:
            for line in file:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        return 0
    return 0


def reset_peak_memory(pid):
    """Sets the peak resident size (VmHWM) of pid back to its current resident size."""
    try:
        with open("/proc/{}/clear_refs".format(pid), "w") as file:
            file.write("5")
    except OSError:
        pass


def cpu_seconds(pid):
    """User plus system time of pid and all its threads, living and ended, in seconds."""
    try:
        with open("/proc/{}/stat".format(pid)) as file:
            fields = file.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def open_descriptors(pid):
    """How many descriptors pid holds open, 0 when it is gone."""
    try:
        return len(os.listdir("/proc/{}/fd".format(pid)))
    except OSError:
        return 0


def terminate(process, stop_signal=signal.SIGTERM):
    """Stops a started process by its id: stop_signal first, SIGKILL after STOP_SECONDS."""
    if process.poll() is not None:
        return process.returncode
    process.send_signal(stop_signal)
    try:
        return process.wait(timeout=STOP_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        return process.wait(timeout=STOP_SECONDS)


def thread_run_seconds(pid):
    """Time that the living threads of pid have spent on a processor, in seconds, to the
    nanosecond (from /proc/PID/task/*/schedstat); 0 when the process is gone. Unlike
    cpu_seconds it misses threads that have ended, and counts in far finer steps."""
    total = 0
    try:
        tasks = os.listdir("/proc/{}/task".format(pid))
    except OSError:
        return 0.0
    for task in tasks:
        try:
            with open("/proc/{}/task/{}/schedstat".format(pid, task)) as file:
                total += int(file.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
    return total / 1e9
