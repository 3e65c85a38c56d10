"""The load section: many idle connections, a burst past the open-file limit, and a soak."""

import os
import subprocess
import time

import client
import loadgen
import processes

OPEN_SECONDS = 120
SETTLE_SECONDS = 30
PROBE_SECONDS = 20
BURST_HOLD_SECONDS = 2
BURST_WRK_SECONDS = 3


def idle_connections(server, count, probe_path, expected):
    """Holds count idle connections to server, then asks for probe_path on one more.

    Returns what was held, the memory before and while holding, and whether the GET was
    answered with exactly expected.
    """
    descriptors_before = server.open_descriptors()
    resident_before = server.resident_kib()
    held = client.open_idle(server.port, count, OPEN_SECONDS)
    try:
        # Wait until the server holds a descriptor for every connection it accepted.
        try:
            processes.wait_for(
                lambda: server.open_descriptors() - descriptors_before >= len(held),
                SETTLE_SECONDS, "the server to accept the idle connections")
        except RuntimeError:
            pass
        time.sleep(0.5)
        accepted = server.open_descriptors() - descriptors_before
        resident_held = server.resident_kib()
        threads = sum(processes.status_field(pid, "Threads") for pid in server.pids())
        answered = client.get_matches(server.port, probe_path, expected, PROBE_SECONDS)
    finally:
        client.close_all(held)
    return {
        "server": server.name, "wanted": count, "opened": len(held), "accepted": accepted,
        "threads": threads, "resident_before_kib": resident_before,
        "resident_held_kib": resident_held,
        "kib_per_connection": (resident_held - resident_before) / max(1, len(held)),
        "answered": answered,
    }


def burst_past_limit(server, limit, path, expected, threads, launcher=()):
    """Drives server, started with an open-file limit of limit, past that limit.

    First 4 x limit connections are opened and held, then each sends one GET and every
    reply is checked; then wrk runs with 2 x limit connections. After each, one new GET
    must be answered.
    """
    report = {"limit": processes_limit(server.process.pid)}
    held = client.open_idle(server.port, 4 * limit, OPEN_SECONDS)
    try:
        time.sleep(BURST_HOLD_SECONDS)
        report["held"] = len(held)
        report["descriptors_while_held"] = server.open_descriptors()
        report["held_outcomes"] = dict(client.answers_on_each(held, path, expected,
                                                              OPEN_SECONDS))
    finally:
        client.close_all(held)
    report["answered_after_held"] = client.get_until_answered(server.port, path, expected,
                                                              PROBE_SECONDS)
    result = loadgen.run_wrk(server.url(path), 2 * limit, BURST_WRK_SECONDS,
                             min(threads, 2 * limit), launcher=launcher)
    report["wrk_requests"] = result["requests"]
    report["wrk_failures"] = loadgen.failures(result)
    report["answered_after_wrk"] = client.get_until_answered(server.port, path, expected,
                                                             PROBE_SECONDS)
    report["alive"] = server.process.poll() is None
    return report


def processes_limit(pid):
    """The soft and hard open-file limits of pid as "soft:hard"."""
    with open("/proc/{}/limits".format(pid)) as file:
        for line in file:
            if line.startswith("Max open files"):
                fields = line.split()
                return "{}:{}".format(fields[3], fields[4])
    return "?"


def start_mixed_load(server, names, seconds, connections, threads, output_prefix, checked_in,
                     launcher=()):
    """Starts one wrk per file of names against server, the connections split between them.

    With checked_in (the folder that holds the files) every reply is compared with its
    file. Returns (wrk process, output path) pairs; each wrk ends by itself after seconds.
    """
    shares = [connections // len(names) + (1 if index < connections % len(names) else 0)
              for index in range(len(names))]
    runs = []
    for name, share in zip(names, shares):
        output = "{}-{}.txt".format(output_prefix, name)
        script, arguments = ("check.lua", [os.path.join(checked_in, name)]) if checked_in \
            else ("report.lua", [])
        wrk = loadgen.start_wrk(server.url("/" + name), share, seconds,
                                max(1, min(share, threads // len(names))), script, arguments,
                                output, launcher)
        runs.append((wrk, output))
    return runs


def wait_for_runs(runs, seconds):
    """Waits for the wrk runs of start_mixed_load; returns their results."""
    deadline = time.monotonic() + seconds + loadgen.EXTRA_SECONDS
    for wrk, _ in runs:
        try:
            wrk.wait(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            processes.terminate(wrk)
    return [loadgen.read_result(output) for _, output in runs]


def soak(server, seconds, connections, files, webroot, work_folder, threads, launcher=()):
    """Runs server for seconds at connections connections, split over the files.

    Every reply is compared with its file. Returns the counts and the resident memory
    before, at the start and at the end of the load, and after it.
    """
    names = sorted(files)
    report = {"seconds": seconds, "connections": connections,
              "resident_before_kib": server.resident_kib()}
    runs = start_mixed_load(server, names, seconds, connections, threads,
                            os.path.join(work_folder, "soak"), webroot, launcher)
    samples = sample_memory(server, runs, seconds)
    results = [loadgen.read_result(output) for _, output in runs]
    report["requests"] = sum(result["requests"] for result in results)
    report["good"] = sum(result["good"] for result in results)
    report["wrong"] = sum(result["wrong"] for result in results)
    report["failed"] = sum(loadgen.failures(result) for result in results)
    report["resident_start_kib"] = samples[0] if samples else 0
    report["resident_end_kib"] = samples[-1] if samples else 0
    report["resident_peak_kib"] = max(samples) if samples else 0
    report["resident_samples_kib"] = samples
    time.sleep(1)
    report["resident_after_kib"] = server.resident_kib()
    report["all_files_after"] = all(
        client.get_matches(server.port, "/" + name, files[name]) for name in names)
    return report


def memory_load(server, names, seconds, connections, threads, work_folder, launcher=()):
    """Puts server under a mixed load of the files in names and measures its memory.

    Returns the resident memory before the load, its peak during the load (VmHWM, reset
    first) and at its end, and the replies; the caller adds the memory after an idle time.
    """
    server.reset_peak_memory()
    report = {"server": server.name, "resident_before_kib": server.resident_kib()}
    runs = start_mixed_load(server, names, seconds, connections, threads,
                            os.path.join(work_folder, "memory-" + server.name), None,
                            launcher)
    results = wait_for_runs(runs, seconds)
    report["peak_kib"] = server.resident_kib("VmHWM")
    report["resident_end_kib"] = server.resident_kib()
    report["requests"] = sum(result["requests"] for result in results)
    report["failed"] = sum(loadgen.failures(result) for result in results)
    return report


def sample_memory(server, runs, seconds):
    """Samples the server's resident size once a second while the wrk runs go on."""
    samples = []
    deadline = time.monotonic() + seconds + loadgen.EXTRA_SECONDS
    time.sleep(1)
    while time.monotonic() < deadline and any(wrk.poll() is None for wrk, _ in runs):
        samples.append(server.resident_kib())
        time.sleep(1)
    for wrk, _ in runs:
        if wrk.poll() is None:
            processes.terminate(wrk)
    return samples
