"""Paced load: one connection at a time at a fixed rate, as most servers meet most of the
time, with the processor time that each request costs the server and its latency.

The client is this file run as a program (under the placement's wrk cores), so that its
own work stays off the servers' cores; it prints one JSON object. The harness side
(measure) reads the server's processor time from /proc around the client's run.
"""

import argparse
import json
import socket
import subprocess
import sys
import time

import client

REPLY_SECONDS = 5
# Closer than this to the next request's time, the client waits awake: a sleep that short
# ends late.
SPIN_SECONDS = 0.0002


def one_request(port, request, body_size):
    """Sends request on a new connection and reads the reply to its end.

    Returns the seconds it took, or None when the reply failed or was not status 200 with
    a body of body_size bytes.
    """
    start = time.perf_counter()
    try:
        with socket.create_connection((client.HOST, port), timeout=REPLY_SECONDS) as connection:
            connection.sendall(request)
            chunks = []
            while True:
                chunk = connection.recv(1 << 16)
                if not chunk:
                    break
                chunks.append(chunk)
    except OSError:
        return None
    seconds = time.perf_counter() - start
    body = client.body_of(b"".join(chunks))
    return seconds if body is not None and len(body) == body_size else None


def wait_until(moment):
    remaining = moment - time.perf_counter()
    if remaining > SPIN_SECONDS:
        time.sleep(remaining - SPIN_SECONDS)
    while time.perf_counter() < moment:
        pass


def percentile(sorted_values, share):
    if not sorted_values:
        return None
    index = min(len(sorted_values) - 1, int(share * len(sorted_values)))
    return sorted_values[index]


def paced_client(port, path, body_size, rate, seconds):
    """Sends one request at a time, each at its time on a timetable of rate a second, for
    seconds, and skips the times it has missed. Returns the counts and the latency
    percentiles in microseconds."""
    request = client.request_line(path)
    interval = 1.0 / rate
    start = time.perf_counter()
    end = start + seconds
    moment = start
    latencies = []
    failed = skipped = 0
    while moment < end:
        wait_until(moment)
        took = one_request(port, request, body_size)
        if took is None:
            failed += 1
        else:
            latencies.append(took)
        moment += interval
        # Behind its timetable (a busy machine), the client gives up the requests it missed
        # rather than send them back to back: a burst is another load than the one paced.
        behind = time.perf_counter() - moment
        if behind > 0:
            missed = int(behind / interval) + 1
            skipped += missed
            moment += missed * interval
    elapsed = time.perf_counter() - start
    latencies.sort()
    return {"requests": len(latencies), "failed": failed, "skipped": skipped,
            "seconds": elapsed, "rate": len(latencies) / elapsed,
            "p50_us": percentile(latencies, 0.50) * 1e6 if latencies else None,
            "p99_us": percentile(latencies, 0.99) * 1e6 if latencies else None}


def measure(server, path, body_size, rate, seconds, launcher):
    """Runs the paced client against server under launcher (a taskset prefix or nothing).

    Returns the client's report with the server's processor time over the run, per
    request too. Raises RuntimeError when the client fails.
    """
    command = list(launcher) + [sys.executable, "-B", __file__, "--port", str(server.port),
                                "--path", path, "--body-size", str(body_size), "--rate",
                                str(rate), "--seconds", str(seconds)]
    cpu_before = server.cpu_seconds()
    finished = subprocess.run(command, capture_output=True, timeout=seconds + 60, check=False)
    cpu_seconds = server.cpu_seconds() - cpu_before
    if finished.returncode != 0:
        raise RuntimeError("paced client: " + finished.stderr.decode("utf-8", "replace"))
    report = json.loads(finished.stdout)
    report.update({"server": server.name, "target_rate": rate, "cpu_seconds": cpu_seconds,
                   "cpu_us_per_request":
                   cpu_seconds * 1e6 / report["requests"] if report["requests"] else None})
    return report


def main():
    parser = argparse.ArgumentParser(description="the paced client")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--body-size", type=int, required=True)
    parser.add_argument("--rate", type=float, required=True, help="requests a second")
    parser.add_argument("--seconds", type=float, required=True)
    arguments = parser.parse_args()
    report = paced_client(arguments.port, arguments.path, arguments.body_size, arguments.rate,
                          arguments.seconds)
    json.dump(report, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
