"""Profiles our server's request path while wrk drives it.

Runs inside a private network namespace (bench/profile.sh puts it there). For each load
perf samples every processor (a per-process recording would miss threads that live for
less than one sampling period, which is every worker) with DWARF call chains; the samples
of our process are then split into the listening thread (the serial path) and the
workers, and for each the time is broken down by the step of our code that it belongs to
and by the function that spent it. Then the serial path alone: the listening thread is
sampled by itself at a high rate under the small-file load, and its processor time is
given in microseconds per connection for each step (accept, the console line, the log
file's open, size, append and close, the registry, the hand-off to the worker), beside the
floor that the same system calls set in a loop of their own (serial_floor). Finally strace
counts the system calls per request.

With --flood it profiles the flood of bench/flood.py instead: clients that send a GET of
the large file and close at once, every other one with a reset, on cores of their own,
while the server runs on two cores under the flood's open-file limit. Each role's time is
then given per connection taken, by step and by system call, so that what a connection of
a client that has gone costs the server, and where, can be read off.
"""

import argparse
import collections
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import bench
import cores
import flood
import loadgen
import servers

LOADS = [("1KiB.bin", 64), ("1MiB.bin", 64), ("1KiB.bin", 1)]
FREQUENCY = 499
STACK_BYTES = "8192"
TOP = 12
MINIMUM_PERCENT = 0.5
# The functions whose callees are the steps of each role, outermost first.
LISTENER_ANCHORS = ["SocketServer::AcceptLoop", "Log::Write", "SocketServer::StartWorker"]
# The reply is built below HTTPServer::OnDataReceived, into which the build is inlined.
WORKER_ANCHORS = ["ConnectionThread", "Connection::AnswerOneReceive", "HTTPServer::OnDataReceived"]
KERNEL_ENTRY = {"entry_SYSCALL_64_after_hwframe", "do_syscall_64", "x64_sys_call",
                "entry_SYSCALL_64", "ret_from_fork_asm"}
# The serial path's load and its sampling rate, and the connections of the floor's loop.
# The accepting thread is sampled with the processors it runs on, not by itself: events of
# one thread cost it time at each of its many switches, and slowed it by a third.
SERIAL_LOAD = ("1KiB.bin", 64)
# The open-file limit of the server under the flood, as the benchmark's abuse row has it.
FLOOD_OPEN_FILES = 1024
SERIAL_FREQUENCY = 1999
FLOOR_CONNECTIONS = 200000
FLOOR_CLIENTS = 32
# The steps of the serial path, each named by the functions that only it calls. A sample
# belongs to the step of the outermost of these functions on its chain.
SERIAL_STEPS = [
    ("accept", {"accept", "__libc_accept", "accept4", "__libc_accept4"}),
    ("console line (stdio write, fflush)", {"printf", "_IO_printf", "fputs", "_IO_fputs",
                                            "fputc", "putc", "_IO_putc", "fwrite",
                                            "_IO_fwrite", "fflush", "_IO_fflush",
                                            "__vfprintf_internal", "vfprintf"}),
    ("log file: open and size (open, fstat)", {"platform::UpdatableFile::Open"}),
    # The append closes the file it appended to, so its close is counted with it.
    ("log file: append and close (write, close)",
     {"platform::UpdatableFile::AppendTextAndClose", "platform::AppendText"}),
    ("log file: close without an append", {"platform::UpdatableFile::Close",
                                           "platform::UpdatableFile::~UpdatableFile"}),
    ("log line: timestamp", {"FormatTimestamp", "CurrentTime", "_localtime64_s"}),
    ("log line: the executable's path", {"ReadExecutablePath", "LogFolderOf",
                                         "GetModuleFileNameA"}),
    ("hand-off: CreateThread (reserve an idle thread)", {"CreateThread"}),
    ("hand-off: ResumeThread (hand it the routine)", {"ResumeThread"}),
    ("hand-off: CloseHandle", {"CloseHandle"}),
    ("registry: lock and unlock", {"WaitForSingleObject", "ReleaseMutex",
                                   "ConnectionRegistry::Add"}),
]
# Where a sample lies when no step's function is on its chain: below the first of these.
SERIAL_REMAINDERS = [
    ("log: the rest (lock, strings, path)", "Log::Write"),
    ("start record and registry entry (new, list node)", "SocketServer::StartWorker"),
    ("accept loop: the rest", "SocketServer::AcceptLoop"),
]


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--executable", required=True,
                        help="a release build with symbols")
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--server-cores", default="",
                        help="a taskset list that confines the server (wrk and the floor's "
                             "clients on the other cores); empty for no confinement")
    parser.add_argument("--floor", help="the serial_floor executable (no floor without it)")
    parser.add_argument("--output", help="folder that keeps the perf data (default: none)")
    parser.add_argument("--flood", action="store_true",
                        help="profile the flood of clients that have gone instead of the loads")
    return parser.parse_args()


def record(server, name, connections, seconds, placement, data_path, target=("-a",),
           frequency=FREQUENCY):
    """Runs wrk against server while perf samples target (every processor by default) with
    the processor clock; returns wrk's result."""
    perf = subprocess.Popen(
        ["perf", "record"] + list(target) + ["-e", "cpu-clock", "-F", str(frequency),
                                             "--call-graph", "dwarf," + STACK_BYTES,
                                             "-o", data_path, "--", "sleep", str(seconds)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        result = loadgen.run_wrk(server.url("/" + name), connections, seconds,
                                 wrk_threads(connections, placement),
                                 launcher=placement.wrk_launcher())
    finally:
        perf.wait(timeout=seconds + loadgen.EXTRA_SECONDS)
    return result


def wrk_threads(connections, placement):
    return loadgen.wrk_threads(connections, len(placement.wrk_cores), None, placement.confined)


def clean_symbol(symbol):
    symbol = symbol.replace("(anonymous namespace)::", "").replace("[abi:cxx11]", "")
    symbol = re.sub(r"@@?GLIBC_[0-9.]+", "", symbol)
    return re.sub(r"std::__cxx11::basic_string<char, std::char_traits<char>, "
                  r"std::allocator<char> >", "std::string", symbol)


def read_samples(data_path, pid):
    """The call chains (leaf first, as (symbol, library) pairs) of pid's samples, by thread."""
    completed = subprocess.run(
        ["perf", "script", "-i", data_path, "--pid", str(pid), "-F", "tid,ip,sym,dso",
         "--no-inline"],
        capture_output=True, text=True, timeout=600)
    samples = []
    tid = None
    chain = []
    for line in completed.stdout.splitlines() + [""]:
        if not line.strip():
            if tid is not None:
                samples.append((tid, collapse(chain)))
            tid, chain = None, []
        elif not line.startswith("\t"):
            tid = int(line.split()[0])
        else:
            # "\t<address> <symbol> (<library>)"
            frame = line.strip().partition(" ")[2]
            symbol, _, library = frame.rpartition(" (")
            chain.append((clean_symbol(symbol), os.path.basename(library.rstrip(")"))))
    return samples


def collapse(chain):
    """Drops a frame that repeats the one before it (inlined copies of one function)."""
    kept = []
    for frame in chain:
        if not kept or kept[-1][0] != frame[0]:
            kept.append(frame)
    return kept


def step_below(chain, anchor):
    """The function that anchor called on the way to this sample, or None without anchor."""
    symbols = [symbol for symbol, _ in chain]
    if anchor not in symbols:
        return None
    index = symbols.index(anchor)
    return symbols[index - 1] if index > 0 else anchor + " (itself)"


def outside_label(chain, executable_name):
    """Names a sample that lies outside the role's outermost step.

    By the deepest function of ours on its chain; else by its deepest user-space function
    (clone3 alone: the kernel side of a thread's creation, start or end, whose chain the
    unwinder cannot follow further); else by its system call or kernel path.
    """
    ours = [symbol for symbol, library in chain if library == executable_name]
    if ours:
        return "(outside, in {})".format(ours[0])
    user = [symbol for symbol, library in chain if library != "[kernel.kallsyms]"]
    if user:
        return "(outside, only {})".format(user[0])
    outer = [symbol for symbol, _ in reversed(chain) if symbol not in KERNEL_ENTRY]
    return "(outside, kernel only: {})".format(outer[0] if outer else "?")


def leaf_label(chain):
    if not chain:
        return "?"
    symbol, library = chain[0]
    return "{} ({})".format(symbol, library)


def lines_of(counts, total):
    return ["  {:5.1f}%  {}".format(100.0 * count / total, name)
            for name, count in counts.most_common(TOP) if count * 100 >= total * MINIMUM_PERCENT]


def describe_role(title, samples, seconds, requests, anchors, executable_name):
    """The report of one role: its share of the cores, its processor time per request, its
    time by step below each anchor (the first with everything outside it), and by leaf.

    Percentages are of all the role's samples.
    """
    if not samples:
        return [title + ": no samples"]
    cores = len(samples) / (FREQUENCY * seconds)
    lines = ["{}: {} samples, {:.2f} cores busy on average, {:.1f} µs of processor per "
             "request".format(title, len(samples), cores, cores * seconds * 1e6 / requests)]
    for position, anchor in enumerate(anchors):
        counts = collections.Counter()
        for chain in samples:
            step = step_below(chain, anchor)
            if step is None and position == 0:
                step = outside_label(chain, executable_name)
            if step is not None:
                counts[step] += 1
        lines.append(" below {} ({:.1f}%):".format(
            anchor, 100.0 * sum(1 for chain in samples if step_below(chain, anchor))
            / len(samples)))
        lines += lines_of(counts, len(samples))
    lines.append(" functions that spend the time (self):")
    lines += lines_of(collections.Counter(leaf_label(chain) for chain in samples), len(samples))
    return lines


def profile_load(server, listener, name, connections, arguments, output, placement):
    label = "{}-{}".format(name.replace(".bin", ""), connections)
    data_path = os.path.join(output, "perf-{}.data".format(label))
    result = record(server, name, connections, arguments.seconds, placement, data_path)
    pid = server.process.pid
    samples = read_samples(data_path, pid)
    requests = max(1, result["requests"])
    lines = ["## {} at {} connections: {:.0f} req/s".format(
        name, connections, loadgen.requests_per_second(result))]
    executable_name = os.path.basename(server.executable)
    lines += describe_role("listening thread", [c for t, c in samples if t == listener],
                           arguments.seconds, requests, LISTENER_ANCHORS, executable_name)
    lines += describe_role("workers", [c for t, c in samples if t not in (listener, pid)],
                           arguments.seconds, requests, WORKER_ANCHORS, executable_name)
    return "\n".join(lines)


def system_call_label(chain):
    """The system call that a sample lies in (its outermost one), "page fault", the kernel's
    work outside both (interrupts among others: the leaf's caller at the kernel's edge), or
    "(user space)"."""
    for symbol, _ in reversed(chain):
        if symbol.startswith("__x64_sys_"):
            return symbol[len("__x64_sys_"):]
    if any(symbol == "asm_exc_page_fault" for symbol, _ in chain):
        return "page fault"
    kernel = [symbol for symbol, library in chain if library == "[kernel.kallsyms]"]
    if any(symbol in KERNEL_ENTRY for symbol in kernel):
        return "(a system call that the unwinder did not name)"
    if kernel:
        return "(kernel, outside a system call: {})".format(kernel[-1])
    return "(user space)"


def describe_system_calls(samples, connections):
    """A role's processor time per connection by the system call that spent it."""
    counts = collections.Counter(system_call_label(chain) for chain in samples)
    microseconds = 1e6 / FREQUENCY / max(1, connections)
    return [" by system call, µs per connection:"] + [
        "  {:6.1f}  {}".format(count * microseconds, name)
        for name, count in counts.most_common(TOP) if count * 100 >= len(samples) * MINIMUM_PERCENT]


def profile_flood(executable, folder, placement, seconds, output):
    """The flood's profile: the server on the flood's two server cores, the flood's clients
    on its two others, every processor of the server's sampled for seconds."""
    server_cores, client_cores = flood.flood_cores(placement)
    launcher = ["taskset", "-c", cores.format_list(server_cores), "prlimit",
                "--nofile={0}:{0}".format(FLOOD_OPEN_FILES), "--"]
    server = servers.OurServer(executable, os.path.join(folder, "flood"), bench.make_files(),
                               launcher=launcher)
    data_path = os.path.join(output, "perf-flood.data")
    server.start()
    try:
        pid = server.process.pid
        listener = next(task for task in map(int, os.listdir("/proc/{}/task".format(pid)))
                        if task != pid)
        floods = flood.start_flood(server.port, flood.RAMP_SECONDS + seconds + 1, client_cores,
                                   server.root)
        time.sleep(flood.RAMP_SECONDS)
        before = server.accept_announcements()
        subprocess.run(["perf", "record", "-a", "-C", cores.format_list(server_cores),
                        "-e", "cpu-clock", "-F", str(FREQUENCY), "--call-graph",
                        "dwarf," + STACK_BYTES, "-o", data_path, "--", "sleep", str(seconds)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        connections = max(1, server.accept_announcements() - before)
        clients = flood.finish_flood(floods)
    finally:
        server.stop()
    samples = read_samples(data_path, pid)
    lines = ["# The flood: server on cores {}, {} flood processes on {}, open-file limit {}".format(
                 cores.format_list(server_cores), flood.CLIENT_PROCESSES,
                 cores.format_list(client_cores), FLOOD_OPEN_FILES),
             "",
             "## {} connections taken in {} s ({:.0f} a second); the flood made {} in all, "
             "{} with a reset".format(connections, seconds, connections / seconds,
                                      clients["connected"], clients["reset"])]
    executable_name = os.path.basename(executable)
    for title, role, anchors in (
            ("listening thread", [c for t, c in samples if t == listener], LISTENER_ANCHORS),
            ("workers", [c for t, c in samples if t not in (listener, pid)], WORKER_ANCHORS)):
        lines += describe_role(title, role, seconds, connections, anchors, executable_name)
        lines += describe_system_calls(role, connections)
    return "\n".join(lines)


def serial_step(chain):
    """The step of the serial path that a listening-thread sample belongs to."""
    outer_first = [symbol for symbol, _ in reversed(chain)]
    for symbol in outer_first:
        for step, functions in SERIAL_STEPS:
            if symbol in functions:
                return step
    for step, anchor in SERIAL_REMAINDERS:
        if anchor in outer_first:
            return step
    return "(outside the accept loop)"


def serial_path(server, listener, arguments, output, placement):
    """The listening thread's processor time per connection, by step, under the small load."""
    name, connections = SERIAL_LOAD
    data_path = os.path.join(output, "perf-serial.data")
    target = ["-a"]
    if placement.confined:
        target += ["-C", cores.format_list(placement.server_cores)]
    result = record(server, name, connections, arguments.seconds, placement, data_path,
                    target=target, frequency=SERIAL_FREQUENCY)
    chains = [chain for tid, chain in read_samples(data_path, server.process.pid)
              if tid == listener]
    requests = max(1, result["requests"])
    rate = loadgen.requests_per_second(result)
    per_sample = 1e6 / SERIAL_FREQUENCY / requests
    on_processor = len(chains) * per_sample
    lines = ["## The serial path: the accepting thread under {} at {} connections ({})".format(
        name, connections, placement.describe()),
        "{:.0f} req/s, so {:.2f} µs of the accepting thread's time per connection; on the "
        "processor {:.2f} µs ({} samples at {} Hz), the rest waiting (in accept, for a lock or "
        "for a core)".format(rate, 1e6 / max(rate, 1), on_processor, len(chains),
                             SERIAL_FREQUENCY),
        "", "| step | µs per connection | share |", "| --- | --- | --- |"]
    counts = collections.Counter(serial_step(chain) for chain in chains)
    for step, count in counts.most_common():
        lines.append("| {} | {:.2f} | {:.1f}% |".format(
            step, count * per_sample, 100.0 * count / max(1, len(chains))))
    lines += ["", "Functions that spend the accepting thread's time (self):"]
    lines += lines_of(collections.Counter(leaf_label(chain) for chain in chains),
                      max(1, len(chains)))
    return "\n".join(lines)


def serial_floor(floor, folder, placement):
    """The floor's report: the same system calls in a loop of their own, on the server's
    first core, the threads that take the sockets on its other cores and the clients on
    wrk's; once with threads that wait asleep and once with threads that wait awake."""
    server_cores = placement.server_cores
    loop_core = [server_cores[0]]
    worker_cores = server_cores[1:] or server_cores
    client_cores = [core for core in placement.wrk_cores if core not in loop_core +
                    worker_cores] or placement.wrk_cores
    # The log file at the same depth as our server's: bin/ beside webroot/ in a folder.
    log_folder = os.path.join(folder, "floor", "bin")
    os.makedirs(log_folder, exist_ok=True)
    lines = ["## The floor: the serial path's system calls in a loop of their own",
             "loop on core {}, the threads that take the sockets on {}, {} clients on {}; "
             "{} connections; median and mean µs per connection".format(
                 loop_core[0], cores.format_list(worker_cores), FLOOR_CLIENTS,
                 cores.format_list(client_cores), FLOOR_CONNECTIONS)]
    for mode in ("asleep", "awake"):
        completed = subprocess.run(
            [floor, log_folder, str(FLOOR_CONNECTIONS), ",".join(map(str, loop_core)),
             ",".join(map(str, worker_cores)), ",".join(map(str, client_cores)),
             str(FLOOR_CLIENTS), mode], capture_output=True, text=True, timeout=300)
        if completed.returncode != 0:
            lines.append("serial_floor failed: " + completed.stderr[-300:])
            continue
        lines += ["", "| step ({}) | median µs | mean µs |".format(
            "threads wait asleep" if mode == "asleep" else "threads wait awake"),
            "| --- | --- | --- |"]
        for line in completed.stdout.splitlines():
            step, median, mean, _ = line.split("\t")
            lines.append("| {} | {} | {} |".format(step, median, mean))
    return "\n".join(lines)


def count_system_calls(server, output, placement):
    """strace's count of our system calls for one connection at a time; per request."""
    summary_path = os.path.join(output, "strace.txt")
    strace = subprocess.Popen(["strace", "-f", "-c", "-o", summary_path, "-p",
                               str(server.process.pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # strace needs a moment to attach to every thread.
        time.sleep(1)
        result = loadgen.run_wrk(server.url("/1KiB.bin"), 1, 2, 1,
                                 launcher=placement.wrk_launcher())
    finally:
        strace.send_signal(signal.SIGINT)
        strace.wait(timeout=30)
    requests = max(1, result["requests"])
    lines = ["## system calls per request (1KiB, one connection, under strace): "
             "{} requests".format(requests)]
    with open(summary_path) as file:
        for line in file:
            fields = line.split()
            if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                calls = int(fields[3])
                lines.append("  {:6.2f}  {}".format(calls / requests, fields[-1]))
    return "\n".join(lines)


def main():
    arguments = parse_arguments()
    if not bench.in_private_network():
        print("profile.py must run in a private network namespace; use bench/profile.sh",
              file=sys.stderr)
        return 2
    try:
        placement = cores.Placement(arguments.server_cores)
    except ValueError as error:
        print("profile.py: {}".format(error), file=sys.stderr)
        return 2
    folder = tempfile.mkdtemp(prefix="webserver-profile-")
    os.chmod(folder, 0o755)
    output = arguments.output or folder
    os.makedirs(output, exist_ok=True)
    if arguments.flood:
        try:
            print(profile_flood(arguments.executable, folder, placement, arguments.seconds,
                                output), flush=True)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        return 0
    server = servers.OurServer(arguments.executable, os.path.join(folder, "ours"),
                               bench.make_files(), launcher=placement.server_launcher())
    try:
        server.start()
        # Before any connection the process has two threads: the main thread, which waits
        # for Enter, and the listening thread.
        pid = server.process.pid
        listener = next(task for task in map(int, os.listdir("/proc/{}/task".format(pid)))
                        if task != pid)
        print("# Profile, {}\n".format(placement.describe()), flush=True)
        for name, connections in LOADS:
            print(profile_load(server, listener, name, connections, arguments, output,
                               placement) + "\n", flush=True)
        print(serial_path(server, listener, arguments, output, placement) + "\n", flush=True)
        if arguments.floor:
            print(serial_floor(arguments.floor, folder, placement) + "\n", flush=True)
        print(count_system_calls(server, output, placement), flush=True)
    finally:
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
