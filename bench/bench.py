"""Benchmark and load harness: our server beside nginx and lighttpd, on the same files.

Runs inside a private network namespace (bench/run.sh puts it there): our server on port
80, the peers on other ports of loopback, all traffic to 127.0.0.1. Each placement of the
servers (a set of cores, or none) gives one throughput table. Everything it starts is
stopped and its temporary folder removed when it ends, also on failure.
"""

import argparse
import json
import os
import random
import resource
import shutil
import signal
import sys
import tempfile
import time

import abuse
import client
import cores
import load
import loadgen
import machine
import paced
import servers
import table

FILES = {"1KiB.bin": 1024, "64KiB.bin": 64 * 1024, "1MiB.bin": 1024 * 1024}
SMALL_FILE = "1KiB.bin"
NGINX_ONE_PORT = 8081
NGINX_CORES_PORT = 8082
LIGHTTPD_PORT = 8083
NGINX_REUSEPORT_PORT = 8084
BEFORE = "ours-before"
WARM_UP_SECONDS = 1
IDLE_SETTLE_SECONDS = 1
# Processor time is read in clock ticks of 10 ms: each paced row runs for at least this
# many requests, so that one tick is at most 5 µs of a request.
LEAST_PACED_REQUESTS = 2000


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--executable", required=True, help="the release build of the server")
    parser.add_argument("--seconds", type=int, default=3, help="length of each wrk run")
    parser.add_argument("--connections", default="1,16,64,256",
                        help="wrk connection counts, comma-separated")
    parser.add_argument("--rows", default="",
                        help="rows to run instead of every file at every connection count, "
                             "as FILE:COUNTS,... separated by blanks (1KiB:1,64 1MiB:16)")
    parser.add_argument("--server-cores", default="",
                        help="taskset lists separated by blanks, one table each; "
                             "'unconfined' (or nothing) for servers and wrk on every core")
    parser.add_argument("--before-executable", default="",
                        help="a second build of our server, run as ours-before in each row")
    parser.add_argument("--cores", type=int, default=0,
                        help="nginx's worker count for the worker-per-core peer of an "
                             "unconfined table (default: the usable cores)")
    parser.add_argument("--wrk-threads", type=int, default=0,
                        help="wrk threads (default: half the cores, at most the connections)")
    parser.add_argument("--idle", type=int, default=10000, help="idle connections to hold")
    parser.add_argument("--burst-limit", type=int, default=256,
                        help="open-file limit (soft and hard) of the burst run")
    parser.add_argument("--soak-seconds", type=int, default=60, help="length of the soak")
    parser.add_argument("--soak-connections", type=int, default=64)
    parser.add_argument("--memory-seconds", type=int, default=10,
                        help="length of the mixed load before the idle memory is read")
    parser.add_argument("--memory-connections", type=int, default=256)
    parser.add_argument("--memory-idle-seconds", type=int, default=60,
                        help="idle time after that load before the resident memory is read")
    parser.add_argument("--skip-load", action="store_true", help="only the throughput tables")
    parser.add_argument("--paced-rates", default="100,1000,4000",
                        help="requests a second of the paced section, comma-separated; "
                             "empty for none")
    parser.add_argument("--paced-seconds", type=float, default=6,
                        help="length of each paced run")
    parser.add_argument("--paced-idle-seconds", type=float, default=10,
                        help="idle time over which each server's processor time is read")
    parser.add_argument("--results", help="folder that receives results.md and results.json")
    abuse.add_arguments(parser)
    return parser.parse_args()


def in_private_network():
    """True unless the harness shares the network namespace of process 1."""
    try:
        return os.readlink("/proc/self/ns/net") != os.readlink("/proc/1/ns/net")
    except OSError:
        return True


def raise_open_file_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def make_files():
    """The served files: fixed pseudo-random bytes, the same on every run."""
    generator = random.Random(20261218)
    return {name: generator.randbytes(size) for name, size in FILES.items()}


def parse_rows(text, connections):
    """The (file name, connections) pairs to run: from text, else every file at every count.

    Raises ValueError for a file that is not served or a count that is not a number.
    """
    if not text.strip():
        return [(name, count) for name in FILES for count in connections]
    rows = []
    for item in text.split():
        file, _, counts = item.partition(":")
        name = file if file.endswith(".bin") else file + ".bin"
        if name not in FILES or not counts:
            raise ValueError("not a row: {} (files: {})".format(item, ", ".join(FILES)))
        rows += [(name, int(count)) for count in counts.split(",")]
    return rows


def idle_count(wanted, server):
    """wanted, or less when the server's configuration cannot hold that many and one more."""
    if server.connection_capacity is None:
        return wanted
    return min(wanted, server.connection_capacity - 1)


def stop_on_signal(number, frame):
    raise KeyboardInterrupt("signal {}".format(number))


class Run:
    """One run of the harness: its temporary folder, its servers and its results."""

    def __init__(self, arguments):
        self.arguments = arguments
        self.connections = [int(count) for count in arguments.connections.split(",")]
        self.rows = parse_rows(arguments.rows, self.connections)
        self.placements = [cores.Placement(text) for text in arguments.server_cores.split()]
        if not self.placements:
            self.placements = [cores.Placement("")]
        self.open_files = raise_open_file_limit()
        self.folder = tempfile.mkdtemp(prefix="webserver-bench-")
        # The peers' workers may run as another user; they must read the web root.
        os.chmod(self.folder, 0o755)
        self.files = make_files()
        self.started = []
        self.placement = None
        # Our server, and ours-before when there is a second build: they share port 80,
        # so only one of them runs at a time (see use).
        self.copies = []
        self.peers = []
        self.output = []
        self.paced = []

    @property
    def ours(self):
        return self.copies[0]

    def say(self, text=""):
        print(text, flush=True)
        self.output.append(text)

    def threads_for(self, connections):
        placement = self.placement
        return loadgen.wrk_threads(connections, len(placement.wrk_cores),
                                   self.arguments.wrk_threads, placement.confined)

    def wrk(self, server, name, connections, seconds):
        return loadgen.run_wrk(server.url("/" + name), connections, seconds,
                               self.threads_for(connections),
                               launcher=self.placement.wrk_launcher())

    def set_up(self, placement):
        """Makes the servers of one placement, in a folder of its own, and starts the peers."""
        self.placement = placement
        folder = os.path.join(self.folder, placement.name())
        launcher = placement.server_launcher()
        self.copies = [servers.OurServer(self.arguments.executable,
                                         os.path.join(folder, "ours"), self.files, launcher)]
        if self.arguments.before_executable:
            self.copies.append(servers.OurServer(self.arguments.before_executable,
                                                 os.path.join(folder, BEFORE), self.files,
                                                 launcher, name=BEFORE))
        self.peers = self.make_peers(folder, self.ours.webroot, launcher)
        for server in self.copies[:1] + self.peers:
            self.start(server)

    def make_peers(self, folder, webroot, launcher):
        """Confined: nginx with one worker per server core, without and with reuseport, and
        lighttpd. Unconfined: nginx with one worker and with one per core, and lighttpd."""
        placement = self.placement
        lighttpd = servers.LighttpdServer(LIGHTTPD_PORT, os.path.join(folder, "lighttpd"),
                                          webroot, self.open_files, launcher)
        if placement.confined:
            workers = len(placement.server_cores)
            return [
                servers.NginxServer("nginx-{}".format(workers), workers, NGINX_CORES_PORT,
                                    os.path.join(folder, "nginx-cores"), webroot,
                                    self.open_files, launcher=launcher),
                servers.NginxServer("nginx-{}-reuseport".format(workers), workers,
                                    NGINX_REUSEPORT_PORT,
                                    os.path.join(folder, "nginx-reuseport"), webroot,
                                    self.open_files, reuseport=True, launcher=launcher),
                lighttpd,
            ]
        workers = self.arguments.cores or len(placement.server_cores)
        return [
            servers.NginxServer("nginx-1", 1, NGINX_ONE_PORT, os.path.join(folder, "nginx-1"),
                                webroot, self.open_files),
            servers.NginxServer("nginx-{}".format(workers), workers, NGINX_CORES_PORT,
                                os.path.join(folder, "nginx-cores"), webroot,
                                self.open_files),
            lighttpd,
        ]

    def comparisons(self):
        """The ratio columns: each peer on its own, or, confined, the better nginx."""
        if self.placement.confined:
            nginx = [peer.name for peer in self.peers if peer.name.startswith("nginx")]
            columns = [("nginx", nginx), ("lighttpd", ["lighttpd"])]
        else:
            columns = [(peer.name, [peer.name]) for peer in self.peers]
        if len(self.copies) > 1:
            columns.append((BEFORE, [BEFORE]))
        return columns

    def start(self, server):
        """Starts server, checks that it serves the small file exactly, and warms it up."""
        self.started.append(server)
        server.start()
        if not client.get_matches(server.port, "/" + SMALL_FILE, self.files[SMALL_FILE]):
            raise RuntimeError(server.name + " does not serve the files correctly")
        self.wrk(server, SMALL_FILE, 16, WARM_UP_SECONDS)

    def use(self, copy):
        """Makes copy the one of our servers that runs: the other is stopped first."""
        for other in self.copies:
            if other is not copy and other.running():
                other.stop()
        if not copy.running():
            self.start(copy)
        return copy

    def tear_down(self):
        for server in self.copies + self.peers:
            server.stop()

    def measure(self, server, name, connections):
        server.reset_peak_memory()
        cpu_before = server.cpu_seconds()
        result = self.wrk(server, name, connections, self.arguments.seconds)
        return {"file": name.replace(".bin", ""), "connections": connections,
                "server": server.name, "result": result,
                "peak_kib": server.resident_kib("VmHWM"),
                "cpu_seconds": server.cpu_seconds() - cpu_before,
                "placement": self.placement.name()}

    def throughput(self):
        rows = []
        for name, connections in self.rows:
            # Each row's servers run back to back, so that they meet the same machine; our
            # two copies one after the other, never at once.
            for copy in self.copies:
                rows.append(self.measure(self.use(copy), name, connections))
            for server in self.peers:
                rows.append(self.measure(server, name, connections))
        self.say("## Throughput, {}: one request per connection, {} s per row".format(
            self.placement.describe(), self.arguments.seconds))
        self.say()
        self.say(table.throughput_table(rows, self.comparisons()))
        self.say()
        return rows

    def paced_section(self):
        """One connection at a time at each paced rate, each server in turn, then each
        server idle. Returns the reports, each with its placement."""
        arguments = self.arguments
        rates = [int(rate) for rate in arguments.paced_rates.split(",") if rate.strip()]
        if not rates:
            return []
        reports = []
        for rate in rates:
            seconds = max(arguments.paced_seconds, LEAST_PACED_REQUESTS / rate)
            for server in self.copies + self.peers:
                if server in self.copies:
                    self.use(server)
                report = paced.measure(server, "/" + SMALL_FILE, len(self.files[SMALL_FILE]),
                                       rate, seconds, self.placement.wrk_launcher())
                report["placement"] = self.placement.name()
                reports.append(report)
        idle = self.idle_processor_time(arguments.paced_idle_seconds)
        self.say("## Paced load, {}: one connection at a time, {}, {} s per row or {} "
                 "requests, whichever is longer".format(
                     self.placement.describe(), SMALL_FILE.replace(".bin", ""),
                     arguments.paced_seconds, LEAST_PACED_REQUESTS))
        self.say()
        self.say(table.paced_table(reports, idle))
        self.say()
        return reports

    def idle_processor_time(self, seconds):
        """Each server's processor time over seconds with no request, after a second for
        the last requests' threads to settle: the peers and the copy of ours that runs share
        one idle time, every other copy gets its own. Returns, by server name, the time in
        clock ticks, the time of its living threads to the nanosecond, and the length."""
        idle = {}
        for position, copy in enumerate(self.copies):
            self.use(copy)
            watched = [copy] + (self.peers if position == 0 else [])
            time.sleep(IDLE_SETTLE_SECONDS)
            before = [(server.cpu_seconds(), server.thread_run_seconds()) for server in watched]
            started = time.monotonic()
            time.sleep(seconds)
            length = time.monotonic() - started
            for server, (ticks, run) in zip(watched, before):
                idle[server.name] = (server.cpu_seconds() - ticks,
                                     server.thread_run_seconds() - run, length)
        return idle

    def load_section(self):
        """Returns the load reports and whether every check of the section held."""
        small = self.files[SMALL_FILE]
        idle = []
        for server in self.copies + self.peers:
            if server in self.copies:
                self.use(server)
            idle.append(load.idle_connections(server, idle_count(self.arguments.idle, server),
                                              "/" + SMALL_FILE, small))
        self.say("## Idle connections held at once, then one GET ({})".format(
            self.placement.describe()))
        self.say()
        self.say(table.idle_table(idle))
        self.say()
        memory = self.memory_after_load()
        self.use(self.ours)
        soak = load.soak(self.ours, self.arguments.soak_seconds,
                         self.arguments.soak_connections, self.files, self.ours.webroot,
                         self.folder, self.threads_for(self.arguments.soak_connections),
                         self.placement.wrk_launcher())
        self.say("## Soak of our server")
        self.say()
        self.say(table.soak_lines(soak))
        self.ours.stop()
        errors = self.ours.errors()
        self.say("- exit status after Enter: {}; standard error: {}".format(
            self.ours.exit_status, "empty" if not errors else repr(errors[:200])))
        self.say()
        for peer in self.peers:
            peer.stop()
        burst = self.burst()
        passed = (idle[0]["answered"] and soak["wrong"] == 0 and soak["failed"] == 0 and
                  soak["good"] == soak["requests"] and soak["all_files_after"] and
                  self.ours.exit_status == 0 and not errors and burst["answered_after_held"] and
                  burst["answered_after_wrk"] and burst["alive"])
        self.say("Load checks: {}".format("passed" if passed else "FAILED"))
        self.say()
        reports = {"idle": idle, "memory": memory, "soak": soak, "burst": burst}
        if not self.arguments.skip_abuse:
            reports["abuse"] = self.abuse_section()
        return reports, passed

    def memory_after_load(self):
        """Each server under the same mixed load, then idle: its peak and its resident memory
        after the idle time. The servers that run at once share one idle time; ours-before
        gets its own, after ours has stopped."""
        arguments = self.arguments
        groups = [[self.ours] + self.peers] + [[copy] for copy in self.copies[1:]]
        reports = []
        for group in groups:
            if group[0] in self.copies:
                self.use(group[0])
            loaded = []
            for server in group:
                loaded.append(load.memory_load(
                    server, sorted(FILES), arguments.memory_seconds,
                    arguments.memory_connections,
                    self.threads_for(arguments.memory_connections), self.folder,
                    self.placement.wrk_launcher()))
                loaded[-1]["loaded_at"] = time.monotonic()
            time.sleep(arguments.memory_idle_seconds)
            for server, report in zip(group, loaded):
                report["resident_idle_kib"] = server.resident_kib()
                report["idle_seconds"] = time.monotonic() - report.pop("loaded_at")
            reports += loaded
        self.say("## Memory after load: {} s of the three files at {} connections, then at "
                 "least {} s idle ({})".format(arguments.memory_seconds,
                                               arguments.memory_connections,
                                               arguments.memory_idle_seconds,
                                               self.placement.describe()))
        self.say()
        self.say(table.memory_table(reports))
        self.say()
        return reports

    def burst(self):
        limit = self.arguments.burst_limit
        limited = servers.OurServer(
            self.arguments.executable, os.path.join(self.folder, "burst"), self.files,
            launcher=self.placement.server_launcher() +
            ["prlimit", "--nofile={0}:{0}".format(limit), "--"])
        self.started.append(limited)
        limited.start()
        report = load.burst_past_limit(limited, limit, "/" + SMALL_FILE,
                                       self.files[SMALL_FILE], self.threads_for(2 * limit),
                                       self.placement.wrk_launcher())
        limited.stop()
        self.say("## Burst past the open-file limit (our server)")
        self.say()
        self.say(table.burst_lines(report))
        self.say()
        return report

    def abuse_section(self):
        """The abuse row (see abuse.py) on the placement's cores: each of our copies and
        nginx beside honest clients. Reports only; it checks nothing."""
        executables = [("ours", self.arguments.executable)]
        if self.arguments.before_executable:
            executables.append((BEFORE, self.arguments.before_executable))
        row = abuse.AbuseRow(self.arguments, executables, self.files, self.folder,
                             self.placement.server_launcher(), self.placement.wrk_launcher(),
                             self.started, self.placement)
        self.say("## Abuse: honest GETs beside clients that hold the server ({})".format(
            self.placement.describe()))
        self.say()
        reports = row.run(self.say)
        self.say()
        return reports

    def run(self):
        """Every placement's table; the load section with the last placement's servers.

        Returns the throughput rows, the load reports and whether the load checks held.
        With --only-abuse, only the abuse row, on the last placement's cores.
        """
        for line in machine.describe():
            self.say(line)
        self.say()
        if self.arguments.only_abuse:
            self.placement = self.placements[-1]
            return [], {"abuse": self.abuse_section()}, True
        rows = []
        load_reports, passed = {}, True
        for position, placement in enumerate(self.placements):
            self.set_up(placement)
            rows += self.throughput()
            self.paced += self.paced_section()
            if position == len(self.placements) - 1 and not self.arguments.skip_load:
                load_reports, passed = self.load_section()
            self.tear_down()
        return rows, load_reports, passed

    def save(self, rows, load_reports):
        folder = self.arguments.results
        if not folder:
            return
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "results.md"), "w") as file:
            file.write("\n".join(self.output) + "\n")
        with open(os.path.join(folder, "results.json"), "w") as file:
            json.dump({"throughput": rows, "load": load_reports, "paced": self.paced,
                       "placements": [placement.describe() for placement in self.placements],
                       "machine": machine.describe(),
                       "seconds": self.arguments.seconds, "time": time.time()}, file, indent=1)
        print("Results saved in " + folder, flush=True)

    def clean_up(self):
        for server in reversed(self.started):
            try:
                server.stop()
            except Exception as error:  # Going on: every other server must stop too.
                print("stopping {}: {}".format(server.name, error), file=sys.stderr)
        shutil.rmtree(self.folder, ignore_errors=True)


def main():
    arguments = parse_arguments()
    if not in_private_network():
        print("bench.py must run in a private network namespace; use bench/run.sh",
              file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, stop_on_signal)
    signal.signal(signal.SIGHUP, stop_on_signal)
    try:
        run = Run(arguments)
    except ValueError as error:
        print("bench.py: {}".format(error), file=sys.stderr)
        return 2
    try:
        rows, load_reports, passed = run.run()
        run.save(rows, load_reports)
        return 0 if passed else 1
    except KeyboardInterrupt as stop:
        print("stopped ({}); cleaning up".format(stop), file=sys.stderr)
        return 130
    finally:
        run.clean_up()


if __name__ == "__main__":
    sys.exit(main())
