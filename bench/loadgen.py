"""Driving a server with wrk: one request per connection, results read from a Lua report."""

import json
import os
import subprocess

import processes

LUA_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lua")
RESULT_PREFIX = "BENCH_RESULT "
REPLY_TIMEOUT = "5s"
# wrk ends a run by itself after its duration; this is the bound for a wrk that hangs.
EXTRA_SECONDS = 30


def wrk_threads(connections, cores, configured=None, confined=False):
    """wrk's thread count: the configured one, else one per core of wrk's own when wrk has
    cores to itself (confined), else half the cores; never more than connections.

    Unconfined, wrk shares the machine with the server it drives; half the cores leaves
    the rest to the server while still letting wrk open connections fast enough to
    saturate a peer.
    """
    default = cores if confined else (cores + 1) // 2
    threads = configured if configured else max(1, default)
    return max(1, min(threads, connections))


def wrk_command(url, connections, seconds, threads, script, script_args, launcher):
    command = list(launcher) + [
        "wrk", "-t", str(threads), "-c", str(connections), "-d", "{}s".format(seconds),
        "--timeout", REPLY_TIMEOUT, "-H", "Connection: close",
        "-s", os.path.join(LUA_FOLDER, script), url]
    if script_args:
        command += ["--"] + list(script_args)
    return command


def run_wrk(url, connections, seconds, threads, script="report.lua", script_args=(),
            launcher=()):
    """Runs wrk with "Connection: close" and returns the dictionary that the Lua script printed.

    launcher goes in front of wrk's command line (for example a taskset call). Raises
    RuntimeError when wrk fails or prints no result.
    """
    command = wrk_command(url, connections, seconds, threads, script, script_args, launcher)
    completed = subprocess.run(command, capture_output=True, text=True,
                               timeout=seconds + EXTRA_SECONDS)
    for line in completed.stdout.splitlines():
        if line.startswith(RESULT_PREFIX):
            return json.loads(line[len(RESULT_PREFIX):])
    raise RuntimeError("wrk printed no result for {}: {} {}".format(
        url, completed.stdout[-500:], completed.stderr[-500:]))


def start_wrk(url, connections, seconds, threads, script, script_args, output_path,
              launcher=()):
    """Starts wrk like run_wrk but in the background, its output going to output_path.

    Returns the process; it ends by itself after seconds.
    """
    command = wrk_command(url, connections, seconds, threads, script, script_args, launcher)
    return processes.start(command, output_path, output_path + ".errors")


def read_result(output_path):
    """The dictionary that a background wrk printed into output_path."""
    with open(output_path) as file:
        for line in file:
            if line.startswith(RESULT_PREFIX):
                return json.loads(line[len(RESULT_PREFIX):])
    with open(output_path + ".errors") as file:
        raise RuntimeError("wrk printed no result: " + file.read()[-500:])


def failures(result):
    """Connections that wrk counted as failed: refused, cut, timed out or not status 2xx/3xx."""
    return sum(result[key] for key in ("connect", "read", "write", "status", "timeout"))


def requests_per_second(result):
    return result["requests"] * 1e6 / result["duration_us"]


def bytes_per_second(result):
    return result["bytes"] * 1e6 / result["duration_us"]
