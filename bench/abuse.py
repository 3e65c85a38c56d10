"""The abuse row: honest clients beside clients that hold the server's resources.

Each phase starts a fresh copy of the server with an open-file limit (soft and hard, through
prlimit), puts one kind of abusive client on it, and meanwhile sends one honest GET of the
small file every half second on a new connection, each with a few seconds to be answered:

- holding the limit: idle clients (connect, send nothing) and trickling clients (a request
  longer than one receive, then a byte every few seconds) that reconnect as soon as the
  server lets them go;
- non-readers: clients that ask for the large file and never read;
- slowhttptest's slow read, slow headers and slow body attacks, with its own probe of
  whether the service is still available.

It reports the honest GETs answered with the exact file, and the resident memory and threads
of the server's processes, at their peak and 1, 2 and 5 s after the abusive clients have
gone. nginx runs beside ours with the same limit and the same cores.

Run as a script ("abuse.py hold ..."), it is the process that runs the holding clients.
"""

import argparse
import csv
import json
import os
import re
import selectors
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

import client
import flood
import processes
import servers
from table import markdown_row

HOST = "127.0.0.1"
SMALL = "1KiB.bin"
LARGE = "4MiB.bin"
NGINX_PORT = 8085
HONEST_INTERVAL_SECONDS = 0.5
HONEST_TIMEOUT_SECONDS = 3
# A trickling client's request: longer than the server's one receive of 4096 bytes, never
# ended, so that a server that waits for the rest of it is held.
TRICKLE_START = b"GET /" + SMALL.encode() + b" HTTP/1.0\r\nHost: " + HOST.encode() + \
    b"\r\nX-Padding: " + b"a" * 5000
TRICKLE_SECONDS = 4
# How long the holding clients get to reach the limit before the honest GETs start.
RAMP_SECONDS = 3
RECONNECT_PAUSE_SECONDS = 0.05
NON_READER_BUFFER = 4096
SAMPLE_SECONDS = 0.5
# When the resident memory is read again after the abusive clients have gone, in seconds
# from their end: whether, and how soon, the memory goes back to the system.
AFTER_SECONDS = (1, 2, 5)
SLOW_PROBE_SECONDS = 3
SLOW_RATE = 200
# The phases, in the order they run.
PHASES = ("hold", "non-readers", "slow-read", "slow-headers", "slow-body", "flood")
# Bounds a client process that does not end by itself after its length.
EXTRA_SECONDS = 30
TCP_CLOSE = 7


def add_arguments(parser):
    """Adds the section's settings (run.sh fills them from BENCH_ABUSE_*) to parser."""
    group = parser.add_argument_group("abuse row")
    group.add_argument("--abuse-limit", type=int, default=256,
                       help="open-file limit of the servers while clients hold it")
    group.add_argument("--abuse-memory-limit", type=int, default=1024,
                       help="open-file limit of the servers under non-readers and slowhttptest")
    group.add_argument("--abuse-seconds", type=int, default=15,
                       help="length of each phase's honest GETs (and of slowhttptest's runs)")
    group.add_argument("--abuse-idle", type=int, default=200, help="idle clients")
    group.add_argument("--abuse-trickle", type=int, default=100, help="trickling clients")
    group.add_argument("--abuse-non-readers", type=int, default=200,
                       help="clients that ask for the large file and never read")
    group.add_argument("--abuse-slow", type=int, default=1000,
                       help="slowhttptest's connections in each of its attacks")
    group.add_argument("--abuse-phases", default=",".join(PHASES), type=phase_list,
                       help="the phases to run, comma-separated, of " + ", ".join(PHASES))
    group.add_argument("--only-abuse", action="store_true", help="run the abuse row only")
    group.add_argument("--skip-abuse", action="store_true", help="leave the abuse row out")


def phase_list(text):
    """The phase names of a comma-separated list; ArgumentTypeError for one that is none."""
    chosen = [name.strip() for name in text.split(",") if name.strip()]
    unknown = [name for name in chosen if name not in PHASES]
    if unknown:
        raise argparse.ArgumentTypeError("no such abuse phase: {} (phases: {})".format(
            ", ".join(unknown), ", ".join(PHASES)))
    return chosen


def make_files(files):
    """The section's web root: the small file of the run and a large file of its own."""
    large = (files[SMALL] * (4 * 1024))[:4 * 1024 * 1024]
    return {SMALL: files[SMALL], LARGE: large}


def tcp_state(connection):
    """The kernel's TCP state of connection (7 once it is closed or reset)."""
    info = connection.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
    return struct.unpack("B", info[:1])[0]


class Holders:
    """Idle and trickling clients that each hold one connection and open a new one as soon
    as the server lets theirs go, for a bounded time. Runs in a process of its own."""

    def __init__(self, port, idle, trickle):
        self.port = port
        self.selector = selectors.DefaultSelector()
        self.counts = {"connected": 0, "connect_failed": 0, "let_go": 0, "reply_bytes": 0}
        self.most_open = 0
        self.open = 0
        self.retry = []
        # Trickling connections whose server has ended its side of the connection.
        self.trickles = []
        for kind, count in (("idle", idle), ("trickle", trickle)):
            for _ in range(count):
                self.connect(kind)

    def connect(self, kind):
        connection = socket.socket()
        connection.setblocking(False)
        connection.connect_ex((HOST, self.port))
        state = {"kind": kind, "stage": "connecting", "pending": b"", "next": 0.0}
        self.selector.register(connection, selectors.EVENT_WRITE, state)

    def drop(self, connection, state, let_go):
        """Ends one connection and opens its replacement (after a pause when it failed)."""
        if state["stage"] != "connecting":
            self.open -= 1
        if let_go:
            self.counts["let_go"] += 1
        try:
            self.selector.unregister(connection)
        except (KeyError, ValueError):
            pass
        connection.close()
        if let_go:
            self.connect(state["kind"])
        else:
            self.retry.append((time.monotonic() + RECONNECT_PAUSE_SECONDS, state["kind"]))

    def connected(self, connection, state):
        if connection.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
            self.counts["connect_failed"] += 1
            self.drop(connection, state, False)
            return
        self.counts["connected"] += 1
        self.open += 1
        self.most_open = max(self.most_open, self.open)
        state["stage"] = "open"
        if state["kind"] == "trickle":
            state["pending"] = TRICKLE_START
            state["next"] = time.monotonic() + TRICKLE_SECONDS
            self.send_pending(connection, state)
        self.selector.modify(connection, selectors.EVENT_READ, state)

    def send_pending(self, connection, state):
        """Sends what is left of the request; False when the connection is gone."""
        try:
            sent = connection.send(state["pending"]) if state["pending"] else 0
        except BlockingIOError:
            return True
        except OSError:
            self.drop(connection, state, True)
            return False
        state["pending"] = state["pending"][sent:]
        return True

    def readable(self, connection, state):
        try:
            data = connection.recv(1 << 16)
        except BlockingIOError:
            return
        except OSError:
            self.drop(connection, state, True)
            return
        if data:
            self.counts["reply_bytes"] += len(data)
            return
        if state["kind"] == "idle":
            self.drop(connection, state, True)
            return
        # The server may only have ended its side and still read what comes: go on
        # trickling until a byte meets a reset; send the next one now to learn which.
        state["stage"] = "ended"
        self.selector.unregister(connection)
        state["next"] = 0.0
        self.trickles.append((connection, state))

    def tick(self, now):
        """Sends each due trickle byte and notices the connections that were reset."""
        for connection, state in self.trickling():
            if state["stage"] == "ended" and tcp_state(connection) == TCP_CLOSE:
                self.drop(connection, state, True)
                continue
            if now >= state["next"]:
                state["pending"] += b"a"
                state["next"] = now + TRICKLE_SECONDS
            if state["pending"]:
                self.send_pending(connection, state)
        due = [kind for at, kind in self.retry if at <= now]
        self.retry = [(at, kind) for at, kind in self.retry if at > now]
        for kind in due:
            self.connect(kind)

    def trickling(self):
        registered = [(key.fileobj, key.data) for key in self.selector.get_map().values()
                      if key.data["kind"] == "trickle" and key.data["stage"] == "open"]
        self.trickles = [(connection, state) for connection, state in self.trickles
                         if state["stage"] == "ended" and connection.fileno() >= 0]
        return registered + list(self.trickles)

    def run(self, seconds):
        """Keeps the connections held for seconds; returns the counts of what happened."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for key, _ in self.selector.select(timeout=0.1):
                if key.data["stage"] == "connecting":
                    self.connected(key.fileobj, key.data)
                elif key.data["stage"] == "open":
                    self.readable(key.fileobj, key.data)
            self.tick(time.monotonic())
        report = dict(self.counts, most_open=self.most_open, open_at_end=self.open)
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        for connection, _ in self.trickles:
            connection.close()
        return report


def hold_main(arguments):
    parser = argparse.ArgumentParser(description="idle and trickling clients")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--idle", type=int, required=True)
    parser.add_argument("--trickle", type=int, required=True)
    parser.add_argument("--seconds", type=float, required=True)
    options = parser.parse_args(arguments)
    report = Holders(options.port, options.idle, options.trickle).run(options.seconds)
    print(json.dumps(report), flush=True)
    return 0


def honest_gets(port, expected, seconds):
    """One GET of the small file every half second for seconds, each on a new connection in
    a thread of its own with HONEST_TIMEOUT_SECONDS to be answered.

    Returns how many were sent, how many got exactly expected, and the median time of
    those, in milliseconds.
    """
    sent, times = client.timed_gets(port, "/" + SMALL, expected, seconds,
                                    HONEST_INTERVAL_SECONDS, HONEST_TIMEOUT_SECONDS)
    return {"sent": sent, "served": len(times),
            "median_ms": statistics.median(times) if times else None}


class Sampler:
    """Samples the resident memory, threads and descriptors of a server's processes twice a
    second in a thread of its own, until stopped."""

    def __init__(self, server):
        self.server = server
        self.samples = []
        self.running = True
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while self.running:
            pids = self.server.pids()
            self.samples.append((
                sum(processes.status_field(pid, "VmRSS") for pid in pids),
                sum(processes.status_field(pid, "Threads") for pid in pids),
                sum(processes.open_descriptors(pid) for pid in pids)))
            time.sleep(SAMPLE_SECONDS)

    def stop(self):
        """Returns the peak and last resident memory (KiB), peak threads and descriptors."""
        self.running = False
        self.thread.join()
        samples = self.samples or [(0, 0, 0)]
        return {"peak_rss_kib": max(sample[0] for sample in samples),
                "end_rss_kib": samples[-1][0],
                "peak_threads": max(sample[1] for sample in samples),
                "peak_descriptors": max(sample[2] for sample in samples)}


def slow_command(mode, connections, seconds, url, prefix):
    """slowhttptest's command line for one attack ("read", "headers" or "body")."""
    command = ["slowhttptest", "-c", str(connections), "-r", str(SLOW_RATE),
               "-l", str(seconds), "-p", str(SLOW_PROBE_SECONDS), "-g", "-o", prefix,
               "-u", url]
    if mode == "read":
        # Reads 32 bytes every 2 s through a small receive window.
        return command + ["-X", "-n", "2", "-z", "32", "-w", "512", "-y", "1024", "-k", "1"]
    if mode == "headers":
        return command + ["-H", "-i", "4", "-x", "24"]
    return command + ["-B", "-i", "4", "-s", "8192", "-x", "24"]


def slow_exit_reason(output_path):
    """Why slowhttptest ended, from its output ("Hit test time limit", "No open connections
    left", ...), or "?" when it said nothing."""
    try:
        with open(output_path, "rb") as file:
            text = re.sub(r"\x1b\[[0-9;]*m", "", file.read().decode("latin-1"))
    except OSError:
        return "?"
    found = re.findall(r"Exit status:\s*(.+)", text)
    return found[-1].strip() if found else "?"


def slow_availability(prefix):
    """From slowhttptest's statistics (prefix.csv) and output (prefix.txt): the seconds in
    which its probe found the service available, the seconds measured, the most
    connections it held open at once, and why it ended."""
    reason = slow_exit_reason(prefix + ".txt")
    try:
        with open(prefix + ".csv", newline="") as file:
            rows = list(csv.DictReader(file))
    except OSError:
        return {"available_seconds": None, "measured_seconds": 0, "most_connected": 0,
                "ended": reason}
    return {"available_seconds": sum(1 for row in rows if int(row["Service Available"]) > 0),
            "measured_seconds": len(rows),
            "most_connected": max([int(row["Connected"]) for row in rows] or [0]),
            "ended": reason}


class AbuseRow:
    """The section: each phase on each server, one fresh server per phase.

    executables: (name, path) of our copies; folder: the run's temporary folder; launcher:
    the servers' command prefix (a taskset call, or nothing), client_launcher the clients';
    started: the run's list of started servers, which its clean-up stops; placement: the
    table's cores, of which the flood takes its own (see flood.py).
    """

    def __init__(self, settings, executables, files, folder, launcher, client_launcher,
                 started, placement):
        self.settings = settings
        self.executables = executables
        self.run_files = files
        self.placement = placement
        self.files = make_files(files)
        self.folder = os.path.join(folder, "abuse")
        self.launcher = list(launcher)
        self.client_launcher = list(client_launcher)
        self.started = started
        self.starts = 0

    def server_names(self):
        return [name for name, _ in self.executables] + ["nginx-1"]

    def start(self, name, limit):
        """A fresh copy of server name under an open-file limit of limit, serving the
        section's files; raises RuntimeError when it does not serve the small file."""
        self.starts += 1
        root = os.path.join(self.folder, "{}-{}".format(self.starts, name))
        limited = self.launcher + ["prlimit", "--nofile={0}:{0}".format(limit), "--"]
        executables = dict(self.executables)
        if name in executables:
            server = servers.OurServer(executables[name], root, self.files, limited, name=name)
        else:
            webroot = servers.write_webroot(root, self.files)
            # One worker, so that the whole server has the limit, as ours; three quarters
            # of the limit for connections, the rest for the files it sends and its logs,
            # since nginx cannot hold more connections than its descriptors allow.
            server = servers.NginxServer(name, 1, NGINX_PORT, root, webroot, limit,
                                         launcher=limited, connections=limit * 3 // 4)
        self.started.append(server)
        server.start()
        if not client.get_matches(server.port, "/" + SMALL, self.files[SMALL]):
            raise RuntimeError(name + " does not serve the abuse row's files")
        return server

    def phase(self, name, limit, description, attack):
        """Runs attack(server) on a fresh copy of name with honest GETs beside it.

        attack starts the abusive clients and returns (a function that waits for them and
        returns their report, the seconds for the honest GETs).
        """
        server = self.start(name, limit)
        try:
            resident_before = server.resident_kib()
            sampler = Sampler(server)
            finish, seconds = attack(server)
            honest = honest_gets(server.port, self.files[SMALL], seconds)
            clients = finish()
            report = sampler.stop()
            # Whether the memory goes back once the clients have gone, and how soon.
            ended = time.monotonic()
            after = []
            for seconds in AFTER_SECONDS:
                time.sleep(max(0.0, ended + seconds - time.monotonic()))
                after.append(server.resident_kib())
            report.update(server=name, phase=description, limit=limit, honest=honest,
                          clients=clients, rss_before_kib=resident_before,
                          after_rss_kib=after, alive=server.running())
            return report
        finally:
            server.stop()

    def holding(self, server):
        """Idle and trickling clients that hold the limit; the honest GETs start once they
        have had RAMP_SECONDS to fill it."""
        settings = self.settings
        seconds = RAMP_SECONDS + settings.abuse_seconds + 1
        output = os.path.join(server.root, "holders.txt")
        holders = processes.start(
            self.client_launcher + [sys.executable, "-B", os.path.abspath(__file__), "hold",
                                    "--port", str(server.port), "--idle",
                                    str(settings.abuse_idle), "--trickle",
                                    str(settings.abuse_trickle), "--seconds", str(seconds)],
            output, output + ".errors")
        time.sleep(RAMP_SECONDS)

        def finish():
            try:
                holders.wait(timeout=seconds + EXTRA_SECONDS)
            except subprocess.TimeoutExpired:
                processes.terminate(holders)
            with open(output) as file:
                text = file.read().strip()
            return json.loads(text) if text else {}

        return finish, settings.abuse_seconds

    def non_reading(self, server):
        """Non-readers of the large file, held for the honest GETs' time."""
        held = []
        for _ in range(self.settings.abuse_non_readers):
            connection = socket.socket()
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, NON_READER_BUFFER)
            try:
                connection.settimeout(5)
                connection.connect((HOST, server.port))
                connection.sendall(client.request_line("/" + LARGE))
                held.append(connection)
            except OSError:
                connection.close()

        def finish():
            # A server that lets a non-reader go may leave its reply queued in the kernel,
            # so the client cannot tell; the server's own descriptors can.
            descriptors = server.open_descriptors()
            client.close_all(held)
            return {"held": len(held), "server_descriptors_at_end": descriptors}

        return finish, self.settings.abuse_seconds

    def slow(self, mode, path):
        """slowhttptest's attack mode on path, for the honest GETs' time."""

        def attack(server):
            prefix = os.path.join(server.root, "slow-" + mode)
            seconds = self.settings.abuse_seconds
            command = slow_command(mode, self.settings.abuse_slow, seconds,
                                   server.url(path), prefix)
            tool = processes.start(self.client_launcher + command, prefix + ".txt",
                                   prefix + ".errors")
            # Honest GETs while slowhttptest holds its connections, after its ramp.
            time.sleep(min(seconds / 2, self.settings.abuse_slow / SLOW_RATE))

            def finish():
                try:
                    tool.wait(timeout=seconds + EXTRA_SECONDS)
                except subprocess.TimeoutExpired:
                    processes.terminate(tool)
                return slow_availability(prefix)

            return finish, seconds - min(seconds / 2, self.settings.abuse_slow / SLOW_RATE)

        return attack

    def run(self, say):
        """Every phase on every server, one after the other; says the tables and returns
        the reports. The flood comes last, in a table of its own."""
        settings = self.settings
        reports = []
        if any(name != "flood" for name in settings.abuse_phases):
            reports = self.holding_phases(say)
        if "flood" in settings.abuse_phases:
            say()
            say("### The flood: honest GETs beside clients that have gone")
            say()
            reports.append({"flood": flood.FloodRow(
                self.executables, self.run_files, self.folder, self.placement, self.started,
                settings.abuse_memory_limit, settings.abuse_seconds).run(say)})
        return reports

    def holding_phases(self, say):
        """Every phase but the flood on every server; says the table and returns the
        reports."""
        settings = self.settings
        phases = {
            "hold": (settings.abuse_limit, "{} idle + {} trickling, reconnecting".format(
                settings.abuse_idle, settings.abuse_trickle), self.holding),
            "non-readers": (settings.abuse_memory_limit, "{} non-readers of {}".format(
                settings.abuse_non_readers, LARGE), self.non_reading),
            "slow-read": (settings.abuse_memory_limit, "slow read of {}, {} conns".format(
                LARGE, settings.abuse_slow), self.slow("read", "/" + LARGE)),
            "slow-headers": (settings.abuse_memory_limit, "slow headers, {} conns".format(
                settings.abuse_slow), self.slow("headers", "/" + SMALL)),
            "slow-body": (settings.abuse_memory_limit, "slow body, {} conns".format(
                settings.abuse_slow), self.slow("body", "/" + SMALL)),
        }
        chosen = settings.abuse_phases
        if shutil.which("slowhttptest") is None:
            say("slowhttptest is missing (Debian package slowhttptest): its attacks left out.")
            say()
            chosen = [name for name in chosen if not name.startswith("slow-")]
        say("One honest GET of {} every {} s on a new connection, {} s to answer each, "
            "once the abusive clients have had time to connect, until the phase ends ({} s "
            "of honest GETs; slowhttptest's runs last that long in all); each phase on a fresh server under the open-file limit shown; "
            "nginx with one worker and worker_connections at three quarters of the limit. "
            "Trickling: {} bytes of a request, then a byte every {} s. Non-readers: a "
            "receive buffer of {} bytes, never read. slowhttptest: {} connections a second, "
            "probe time-out {} s; slow read 32 bytes every 2 s through a window of 512 to "
            "1024 bytes; slow headers and slow body a field every 4 s.".format(
                SMALL, HONEST_INTERVAL_SECONDS, HONEST_TIMEOUT_SECONDS, settings.abuse_seconds,
                len(TRICKLE_START), TRICKLE_SECONDS, NON_READER_BUFFER, SLOW_RATE,
                SLOW_PROBE_SECONDS))
        say()
        reports = []
        for limit, description, attack in (phases[name] for name in chosen if name in phases):
            for name in self.server_names():
                reports.append(self.phase(name, limit, description, attack))
        say(abuse_table(reports))
        return reports


def abuse_table(reports):
    header = ["phase", "server", "fd limit", "honest served / sent", "honest p50 ms",
              "RSS before MiB", "peak RSS MiB", "RSS at end MiB"] + [
              "RSS {} s after MiB".format(seconds) for seconds in AFTER_SECONDS] + [
              "peak threads",
              "peak fds", "clients", "alive"]
    lines = [markdown_row(header), markdown_row(["---"] * len(header))]
    for report in reports:
        honest = report["honest"]
        lines.append(markdown_row([
            report["phase"], report["server"], str(report["limit"]),
            "{} / {}".format(honest["served"], honest["sent"]),
            "-" if honest["median_ms"] is None else "{:.1f}".format(honest["median_ms"]),
            "{:.1f}".format(report["rss_before_kib"] / 1024),
            "{:.1f}".format(report["peak_rss_kib"] / 1024),
            "{:.1f}".format(report["end_rss_kib"] / 1024)] + [
            "{:.1f}".format(kib / 1024) for kib in report["after_rss_kib"]] + [
            str(report["peak_threads"]),
            str(report["peak_descriptors"]), clients_cell(report["clients"]),
            "yes" if report["alive"] else "NO"]))
    return "\n".join(lines)


def clients_cell(clients):
    """What the abusive clients saw, in a few words."""
    if "available_seconds" in clients:
        if clients["available_seconds"] is None:
            return "no statistics"
        return "probe available {}/{} s, {} held at most; {}".format(
            clients["available_seconds"], clients["measured_seconds"],
            clients["most_connected"], clients["ended"].lower())
    if "held" in clients:
        return "{} held; server fds at the end {}".format(
            clients["held"], clients["server_descriptors_at_end"])
    if "connected" in clients:
        return "{} connects, {} let go, {} open at most".format(
            clients["connected"], clients["let_go"], clients["most_open"])
    return "-"


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "hold":
        sys.exit(hold_main(sys.argv[2:]))
    print("usage: abuse.py hold --port P --idle N --trickle N --seconds S", file=sys.stderr)
    sys.exit(2)
