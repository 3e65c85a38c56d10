"""Benchmark and load harness: our server beside nginx and lighttpd, on the same files.

Runs inside a private network namespace (bench/run.sh puts it there): our server on port
80, the peers on other ports of loopback, all traffic to 127.0.0.1. Everything it starts
is stopped and its temporary folder removed when it ends, also on failure.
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

import client
import load
import loadgen
import servers
import table

FILES = {"1KiB.bin": 1024, "64KiB.bin": 64 * 1024, "1MiB.bin": 1024 * 1024}
SMALL_FILE = "1KiB.bin"
NGINX_ONE_PORT = 8081
NGINX_CORES_PORT = 8082
LIGHTTPD_PORT = 8083
WARM_UP_SECONDS = 1


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--executable", required=True, help="the release build of the server")
    parser.add_argument("--seconds", type=int, default=3, help="length of each wrk run")
    parser.add_argument("--connections", default="1,16,64,256",
                        help="wrk connection counts, comma-separated")
    parser.add_argument("--cores", type=int, default=os.cpu_count(),
                        help="nginx's worker count for the worker-per-core peer")
    parser.add_argument("--wrk-threads", type=int, default=0,
                        help="wrk threads (default: half the cores, at most the connections)")
    parser.add_argument("--idle", type=int, default=10000, help="idle connections to hold")
    parser.add_argument("--burst-limit", type=int, default=256,
                        help="open-file limit (soft and hard) of the burst run")
    parser.add_argument("--soak-seconds", type=int, default=60, help="length of the soak")
    parser.add_argument("--soak-connections", type=int, default=64)
    parser.add_argument("--skip-load", action="store_true", help="only the throughput table")
    parser.add_argument("--results", help="folder that receives results.md and results.json")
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
        self.open_files = raise_open_file_limit()
        self.folder = tempfile.mkdtemp(prefix="webserver-bench-")
        # The peers' workers may run as another user; they must read the web root.
        os.chmod(self.folder, 0o755)
        self.files = make_files()
        self.started = []
        self.ours = None
        self.peers = []
        self.output = []

    def say(self, text=""):
        print(text, flush=True)
        self.output.append(text)

    def threads_for(self, connections):
        return loadgen.wrk_threads(connections, self.arguments.cores,
                                   self.arguments.wrk_threads)

    def start_servers(self):
        self.ours = servers.OurServer(self.arguments.executable,
                                      os.path.join(self.folder, "ours"), self.files)
        webroot = self.ours.webroot
        cores = self.arguments.cores
        self.peers = [
            servers.NginxServer("nginx-1", 1, NGINX_ONE_PORT,
                                os.path.join(self.folder, "nginx-1"), webroot, self.open_files),
            servers.NginxServer("nginx-{}".format(cores), cores, NGINX_CORES_PORT,
                                os.path.join(self.folder, "nginx-cores"), webroot,
                                self.open_files),
            servers.LighttpdServer(LIGHTTPD_PORT, os.path.join(self.folder, "lighttpd"),
                                   webroot, self.open_files),
        ]
        for server in [self.ours] + self.peers:
            self.started.append(server)
            server.start()
            if not client.get_matches(server.port, "/" + SMALL_FILE, self.files[SMALL_FILE]):
                raise RuntimeError(server.name + " does not serve the files correctly")
            loadgen.run_wrk(server.url("/" + SMALL_FILE), 16, WARM_UP_SECONDS,
                            self.threads_for(16))

    def measure(self, server, name, connections):
        server.reset_peak_memory()
        cpu_before = server.cpu_seconds()
        result = loadgen.run_wrk(server.url("/" + name), connections, self.arguments.seconds,
                                 self.threads_for(connections))
        return {"file": name.replace(".bin", ""), "connections": connections,
                "server": server.name, "result": result,
                "peak_kib": server.resident_kib("VmHWM"),
                "cpu_seconds": server.cpu_seconds() - cpu_before}

    def throughput(self):
        rows = []
        for name in FILES:
            for connections in self.connections:
                # Each row's servers run back to back, so that they meet the same machine.
                for server in [self.ours] + self.peers:
                    rows.append(self.measure(server, name, connections))
        self.say("## Throughput: one request per connection, {} s per row, {} cores".format(
            self.arguments.seconds, self.arguments.cores))
        self.say()
        self.say(table.throughput_table(rows, [peer.name for peer in self.peers]))
        self.say()
        return rows

    def load_section(self):
        """Returns the load reports and whether every check of the section held."""
        small = self.files[SMALL_FILE]
        idle = [load.idle_connections(server, idle_count(self.arguments.idle, server),
                                      "/" + SMALL_FILE, small)
                for server in [self.ours] + self.peers]
        self.say("## Idle connections held at once, then one GET")
        self.say()
        self.say(table.idle_table(idle))
        self.say()
        soak = load.soak(self.ours, self.arguments.soak_seconds,
                         self.arguments.soak_connections, self.files, self.ours.webroot,
                         self.folder, self.threads_for(self.arguments.soak_connections))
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
        return {"idle": idle, "soak": soak, "burst": burst}, passed

    def burst(self):
        limit = self.arguments.burst_limit
        limited = servers.OurServer(
            self.arguments.executable, os.path.join(self.folder, "burst"), self.files,
            launcher=["prlimit", "--nofile={0}:{0}".format(limit), "--"])
        self.started.append(limited)
        limited.start()
        report = load.burst_past_limit(limited, limit, "/" + SMALL_FILE,
                                       self.files[SMALL_FILE], self.threads_for(2 * limit))
        limited.stop()
        self.say("## Burst past the open-file limit (our server)")
        self.say()
        self.say(table.burst_lines(report))
        self.say()
        return report

    def save(self, rows, load_reports):
        folder = self.arguments.results
        if not folder:
            return
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "results.md"), "w") as file:
            file.write("\n".join(self.output) + "\n")
        with open(os.path.join(folder, "results.json"), "w") as file:
            json.dump({"throughput": rows, "load": load_reports, "cores": self.arguments.cores,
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
    run = Run(arguments)
    try:
        run.start_servers()
        rows = run.throughput()
        load_reports, passed = ({}, True) if arguments.skip_load else run.load_section()
        run.save(rows, load_reports)
        return 0 if passed else 1
    except KeyboardInterrupt as stop:
        print("stopped ({}); cleaning up".format(stop), file=sys.stderr)
        return 130
    finally:
        run.clean_up()


if __name__ == "__main__":
    sys.exit(main())
