"""The flood: honest GETs beside a flood of clients that have gone.

Flood clients each connect from one of many loopback source addresses, send a GET for the
large file and close at once, every other one with a reset (SO_LINGER 0), as fast as they
can, in a few processes on cores of their own; each server runs alone on two cores of its
own. Meanwhile one honest GET of the small file goes out every 0.2 s on a new connection.
The row gives the honest GETs' median and worst time, whether every one was answered with
the exact file, the length of the server's listening queue (Recv-Q of its listening socket,
sampled with ss) and the flood connections taken; for ours also the connections its
console logged as accepted, which must keep up with the connections taken.

Run as a script ("flood.py flood ..."), it is one process of flood clients.
"""

import argparse
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

import client
import cores
import processes
import servers
from table import markdown_row

HOST = "127.0.0.1"
SMALL = "1KiB.bin"
LARGE = "1MiB.bin"
NGINX_PORT = 8086
NGINX_WORKERS = 2
SERVER_CORES = 2
CLIENT_CORES = 2
CLIENT_PROCESSES = 6
# Source addresses 127.0.0.2 and on: the whole of 127/8 reaches the loopback interface.
ADDRESSES = 200
FIRST_ADDRESS = 2
HONEST_INTERVAL_SECONDS = 0.2
HONEST_TIMEOUT_SECONDS = 5
# A flood connect that the server's full queue holds back is given up after this long.
CONNECT_SECONDS = 2
QUEUE_SAMPLE_SECONDS = 0.2
RAMP_SECONDS = 1
SETTLE_SECONDS = 0.5
SETTLE_BOUND_SECONDS = 10
EXTRA_SECONDS = 30
# The kernel picks the source port at connect, not at bind, so that many connections from
# one address to one port can share the ports in TIME_WAIT of other destinations.
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)
RESET = struct.pack("ii", 1, 0)


def flood_client(port, process, seconds):
    """One process's flood for seconds: connect from the next source address, send the GET
    of the large file, close, every other connection with a reset. Returns the counts."""
    request = client.request_line("/" + LARGE)
    counts = {"connected": 0, "failed": 0, "reset": 0}
    deadline = time.monotonic() + seconds
    number = process
    while time.monotonic() < deadline:
        address = "127.0.0.{}".format(FIRST_ADDRESS + number % ADDRESSES)
        number += CLIENT_PROCESSES
        connection = socket.socket()
        try:
            connection.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            connection.bind((address, 0))
            connection.settimeout(CONNECT_SECONDS)
            connection.connect((HOST, port))
            connection.sendall(request)
            counts["connected"] += 1
            if counts["connected"] % 2 == 0:
                connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, RESET)
                counts["reset"] += 1
        except OSError:
            counts["failed"] += 1
        finally:
            connection.close()
    return counts


def flood_main(arguments):
    parser = argparse.ArgumentParser(description="flood clients that send a GET and close")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--process", type=int, required=True)
    parser.add_argument("--seconds", type=float, required=True)
    options = parser.parse_args(arguments)
    print(json.dumps(flood_client(options.port, options.process, options.seconds)), flush=True)
    return 0


def listening_queue(port):
    """Recv-Q of the socket that listens on port (the connections waiting to be accepted),
    or None when ss does not show it."""
    try:
        output = subprocess.run(["ss", "-ltnH", "sport = :{}".format(port)],
                                capture_output=True, text=True, timeout=5).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    queues = [int(line.split()[1]) for line in output.splitlines()
              if line.split() and line.split()[0] == "LISTEN"]
    return sum(queues) if queues else None


class QueueSampler:
    """Samples the listening queue every QUEUE_SAMPLE_SECONDS in a thread, until stopped."""

    def __init__(self, port):
        self.port = port
        self.samples = []
        self.running = True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while self.running:
            queue = listening_queue(self.port)
            if queue is not None:
                self.samples.append(queue)
            time.sleep(QUEUE_SAMPLE_SECONDS)

    def stop(self):
        """The median and largest queue sampled (None for both without a sample)."""
        self.running = False
        self.thread.join()
        if not self.samples:
            return {"queue_median": None, "queue_peak": None}
        return {"queue_median": statistics.median(self.samples),
                "queue_peak": max(self.samples)}


def honest_gets(port, expected, seconds):
    """One GET of the small file every HONEST_INTERVAL_SECONDS for seconds, each on a new
    connection with HONEST_TIMEOUT_SECONDS to be answered. Returns how many were sent and
    the sorted times in milliseconds of those that got exactly expected."""
    sent, times = client.timed_gets(port, "/" + SMALL, expected, seconds,
                                    HONEST_INTERVAL_SECONDS, HONEST_TIMEOUT_SECONDS)
    return {"sent": sent, "times_ms": times}


def flood_cores(placement):
    """The servers' two cores and the flood clients' two: the first of the placement's
    server cores (of all usable cores when it is unconfined) and the first of the others
    that follow them: a table confined to cores 4-7 puts the servers on 4-5 and the clients
    on 8-9. Raises ValueError when there are too few."""
    usable = sorted(os.sched_getaffinity(0))
    server = (placement.server_cores if placement.confined else usable)[:SERVER_CORES]
    others = sorted((core for core in (placement.wrk_cores if placement.confined else usable)
                     if core not in server), key=lambda core: (core < server[-1], core))
    if len(server) < SERVER_CORES or len(others) < CLIENT_CORES:
        raise ValueError("the flood needs {} server cores and {} others".format(
            SERVER_CORES, CLIENT_CORES))
    return server, others[:CLIENT_CORES]


def settled_count(count):
    """count() once it has not changed for SETTLE_SECONDS (the server may still be taking
    the queue), or after SETTLE_BOUND_SECONDS at most."""
    deadline = time.monotonic() + SETTLE_BOUND_SECONDS
    last = count()
    while time.monotonic() < deadline:
        time.sleep(SETTLE_SECONDS)
        now = count()
        if now == last:
            break
        last = now
    return last


def start_flood(port, seconds, client_cores, folder):
    """Starts the CLIENT_PROCESSES flood processes against port for seconds, on client_cores,
    each writing its counts into folder. Returns what finish_flood takes."""
    launcher = ["taskset", "-c", cores.format_list(client_cores)]
    floods = []
    for process in range(CLIENT_PROCESSES):
        output = os.path.join(folder, "flood-{}.txt".format(process))
        floods.append((output, processes.start(
            launcher + [sys.executable, "-B", os.path.abspath(__file__), "flood",
                        "--port", str(port), "--process", str(process),
                        "--seconds", str(seconds)], output, output + ".errors")))
    return floods


def finish_flood(floods):
    """Waits for the flood processes that start_flood started; their counts summed."""
    total = {"connected": 0, "failed": 0, "reset": 0}
    for output, process in floods:
        try:
            process.wait(timeout=RAMP_SECONDS + EXTRA_SECONDS * 2)
        except subprocess.TimeoutExpired:
            processes.terminate(process)
        with open(output) as file:
            text = file.read().strip()
        for key, value in (json.loads(text) if text else {}).items():
            total[key] += value
    return total


class FloodRow:
    """The flood on each of our copies and on nginx, one fresh server after the other.

    executables: (name, path) of our copies; files: the run's files; folder: where the
    servers live; placement: the table's cores; started: the run's started servers, which
    its clean-up stops; limit: the servers' open-file limit; seconds: the honest GETs' time.
    """

    def __init__(self, executables, files, folder, placement, started, limit, seconds):
        self.executables = executables
        self.files = {SMALL: files[SMALL], LARGE: files[LARGE]}
        self.folder = os.path.join(folder, "flood")
        server_cores, client_cores = flood_cores(placement)
        self.server_cores = server_cores
        self.client_cores = client_cores
        self.started = started
        self.limit = limit
        self.seconds = seconds

    def describe(self):
        return ("{} client processes on cores {} connect each from one of {} loopback addresses, "
                "send a GET of {} and close at once, every other one with a reset; each server "
                "alone on cores {} under an open-file limit of {}; one honest GET of {} every "
                "{} s on a new connection, {} s to answer each, for {} s; nginx with {} workers "
                "and worker_connections at three quarters of the limit. Queue: Recv-Q of the "
                "listening socket (ss), every {} s.".format(
                    CLIENT_PROCESSES, cores.format_list(self.client_cores), ADDRESSES, LARGE,
                    cores.format_list(self.server_cores), self.limit, SMALL,
                    HONEST_INTERVAL_SECONDS, HONEST_TIMEOUT_SECONDS, self.seconds,
                    NGINX_WORKERS, QUEUE_SAMPLE_SECONDS))

    def start(self, name):
        """A fresh copy of server name on the flood's cores; raises RuntimeError when it
        does not serve the small file."""
        root = os.path.join(self.folder, name)
        launcher = ["taskset", "-c", cores.format_list(self.server_cores), "prlimit",
                    "--nofile={0}:{0}".format(self.limit), "--"]
        executables = dict(self.executables)
        if name in executables:
            server = servers.OurServer(executables[name], root, self.files, launcher, name=name)
        else:
            webroot = servers.write_webroot(root, self.files)
            server = servers.NginxServer(name, NGINX_WORKERS, NGINX_PORT, root, webroot,
                                         self.limit, launcher=launcher,
                                         connections=self.limit * 3 // 4)
        self.started.append(server)
        server.start()
        if not client.get_matches(server.port, "/" + SMALL, self.files[SMALL]):
            raise RuntimeError(name + " does not serve the flood's files")
        return server

    def flood(self, name):
        """The flood on a fresh copy of server name; returns its report."""
        server = self.start(name)
        try:
            logged_before = getattr(server, "accept_announcements", lambda: 0)()
            seconds = RAMP_SECONDS + self.seconds + 1
            floods = start_flood(server.port, seconds, self.client_cores, server.root)
            time.sleep(RAMP_SECONDS)
            sampler = QueueSampler(server.port)
            honest = honest_gets(server.port, self.files[SMALL], self.seconds)
            report = sampler.stop()
            report.update(server=name, honest=honest, clients=finish_flood(floods),
                          alive=server.running())
            if hasattr(server, "accept_announcements"):
                report["logged"] = settled_count(server.accept_announcements) - logged_before
            return report
        finally:
            server.stop()

    def run(self, say):
        """The flood on every server; says the table and returns the reports."""
        say(self.describe())
        say()
        names = [name for name, _ in self.executables] + ["nginx-{}".format(NGINX_WORKERS)]
        reports = [self.flood(name) for name in names]
        say(flood_table(reports))
        return reports


def flood_table(reports):
    header = ["server", "honest answered / sent", "honest p50 ms", "honest worst ms",
              "queue p50", "queue peak", "flood conns taken", "failed connects",
              "accepts logged", "alive"]
    lines = [markdown_row(header), markdown_row(["---"] * len(header))]
    for report in reports:
        honest = report["honest"]
        times = honest["times_ms"]
        answered = len(times)
        worst = "> {} s".format(HONEST_TIMEOUT_SECONDS) if answered < honest["sent"] else (
            "{:.1f}".format(times[-1]) if times else "-")
        lines.append(markdown_row([
            report["server"], "{} / {}".format(answered, honest["sent"]),
            "{:.1f}".format(statistics.median(times)) if times else "-", worst,
            "-" if report["queue_median"] is None else "{:g}".format(report["queue_median"]),
            "-" if report["queue_peak"] is None else str(report["queue_peak"]),
            str(report["clients"]["connected"]), str(report["clients"]["failed"]),
            str(report["logged"]) if "logged" in report else "",
            "yes" if report["alive"] else "NO"]))
    return "\n".join(lines)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "flood":
        sys.exit(flood_main(sys.argv[2:]))
    print("usage: flood.py flood --port P --process N --seconds S", file=sys.stderr)
    sys.exit(2)
