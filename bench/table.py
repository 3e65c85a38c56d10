"""The printed results: one Markdown table for the throughput runs, short lists for the load."""

import loadgen

OURS = "ours"


def is_ours(server_name):
    """True for our server and its other copies ("ours-before")."""
    return server_name == OURS or server_name.startswith(OURS + "-")


def throughput_table(rows, comparisons):
    """rows: dictionaries with file, connections, server, result, peak_kib and cpu_seconds.

    comparisons: (label, server names) pairs. Each row of a copy of ours gets, per
    comparison, its requests per second over the best of those servers' in that row's file
    and connection count (blank where the comparison names the row's own server).
    """
    header = ["file", "conns", "server", "req/s", "MB/s", "p50 ms", "p99 ms", "peak RSS MiB",
              "CPU µs/req", "failed"] + ["ours/" + label for label, _ in comparisons]
    lines = [markdown_row(header), markdown_row(["---"] * len(header))]
    by_key = {(row["file"], row["connections"], row["server"]): row for row in rows}
    for row in rows:
        cells = measured_cells(row)
        for _, names in comparisons:
            if not is_ours(row["server"]) or row["server"] in names:
                cells.append("")
                continue
            peer_rows = [by_key.get((row["file"], row["connections"], name)) for name in names]
            cells.append(ratio(row, best(peer_rows)))
        lines.append(markdown_row(cells))
    return "\n".join(lines)


def best(peer_rows):
    """The row with the most requests per second, or None when there is none."""
    measured = [row for row in peer_rows if row is not None]
    if not measured:
        return None
    return max(measured, key=lambda row: loadgen.requests_per_second(row["result"]))


def measured_cells(row):
    result = row["result"]
    requests = max(1, result["requests"])
    return [row["file"], str(row["connections"]), row["server"],
            "{:.0f}".format(loadgen.requests_per_second(result)),
            "{:.1f}".format(loadgen.bytes_per_second(result) / 1e6),
            "{:.2f}".format(result["p50_us"] / 1000),
            "{:.2f}".format(result["p99_us"] / 1000),
            "{:.1f}".format(row["peak_kib"] / 1024),
            "{:.0f}".format(row["cpu_seconds"] * 1e6 / requests),
            str(loadgen.failures(result))]


def ratio(row, peer_row):
    if peer_row is None:
        return "-"
    peer_rate = loadgen.requests_per_second(peer_row["result"])
    if peer_rate <= 0:
        return "-"
    return "{:.2f}".format(loadgen.requests_per_second(row["result"]) / peer_rate)


def markdown_row(cells):
    return "| " + " | ".join(cells) + " |"


def idle_table(reports):
    header = ["server", "held idle", "accepted", "threads", "RSS before MiB", "RSS held MiB",
              "KiB per idle conn", "GET answered"]
    lines = [markdown_row(header), markdown_row(["---"] * len(header))]
    for report in reports:
        lines.append(markdown_row([
            report["server"], str(report["opened"]), str(report["accepted"]),
            str(report["threads"]), "{:.1f}".format(report["resident_before_kib"] / 1024),
            "{:.1f}".format(report["resident_held_kib"] / 1024),
            "{:.1f}".format(report["kib_per_connection"]), yes_no(report["answered"])]))
    return "\n".join(lines)


def memory_table(reports):
    header = ["server", "RSS before MiB", "peak during load MiB", "RSS at end MiB",
              "RSS after idle MiB", "idle s", "load replies", "failed"]
    lines = [markdown_row(header), markdown_row(["---"] * len(header))]
    for report in reports:
        lines.append(markdown_row([
            report["server"], "{:.1f}".format(report["resident_before_kib"] / 1024),
            "{:.1f}".format(report["peak_kib"] / 1024),
            "{:.1f}".format(report["resident_end_kib"] / 1024),
            "{:.1f}".format(report["resident_idle_kib"] / 1024),
            "{:.0f}".format(report["idle_seconds"]), str(report["requests"]),
            str(report["failed"])]))
    return "\n".join(lines)


def burst_lines(report):
    return "\n".join([
        "- open-file limit of the server (soft:hard): {}".format(report["limit"]),
        "- connections opened and held at once: {} (server's descriptors meanwhile: {})".format(
            report["held"], report["descriptors_while_held"]),
        "- replies after each of them sent a GET: {}".format(
            ", ".join("{} {}".format(count, name)
                      for name, count in sorted(report["held_outcomes"].items(),
                                                key=lambda item: -item[1]))),
        "- a new GET answered after the held burst: {}".format(
            yes_no(report["answered_after_held"])),
        "- wrk burst: {} requests, {} failed; a new GET answered after it: {}".format(
            report["wrk_requests"], report["wrk_failures"],
            yes_no(report["answered_after_wrk"])),
        "- server still running: {}".format(yes_no(report["alive"])),
    ])


def soak_lines(report):
    return "\n".join([
        "- {} s at {} connections over the three files: {} replies, {} correct, {} wrong, "
        "{} failed (refused, cut short, timed out or not 200)".format(
            report["seconds"], report["connections"], report["requests"], report["good"],
            report["wrong"], report["failed"]),
        "- resident memory (MiB): before {:.1f}, at the start {:.1f}, at the end {:.1f}, "
        "peak {:.1f}, after {:.1f}".format(
            report["resident_before_kib"] / 1024, report["resident_start_kib"] / 1024,
            report["resident_end_kib"] / 1024, report["resident_peak_kib"] / 1024,
            report["resident_after_kib"] / 1024),
        "- resident memory during the load, at each tenth of it (MiB): " + " ".join(
            "{:.1f}".format(value / 1024) for value in tenths(report["resident_samples_kib"])),
        "- every file served correctly afterwards: {}".format(yes_no(report["all_files_after"])),
    ])


def tenths(samples):
    """The samples at 10%, 20%, ... 100% of the way through."""
    if not samples:
        return []
    return [samples[min(len(samples) - 1, (len(samples) * step) // 10)] for step in
            range(1, 10)] + [samples[-1]]


def yes_no(flag):
    return "yes" if flag else "NO"


def paced_table(reports, idle):
    """reports: the paced client's reports (see paced.measure), one per server and rate.

    idle: server name to the processor seconds it took while idle, in clock ticks and from
    its living threads, and the idle time's length. Each row of a copy of
    ours gets its processor time and median latency over the best peer's at that rate
    (the least of each among the servers that are not ours).
    """
    header = ["req/s asked", "server", "req/s", "CPU µs/req", "p50 µs", "p99 µs", "failed",
              "skipped", "CPU/best peer", "p50/best peer"]
    lines = [markdown_row(header), markdown_row(["---"] * len(header))]
    for report in reports:
        peers = [other for other in reports if other["target_rate"] == report["target_rate"]
                 and not is_ours(other["server"])]
        cells = [str(report["target_rate"]), report["server"],
                 "{:.0f}".format(report["rate"]), number(report["cpu_us_per_request"]),
                 number(report["p50_us"]), number(report["p99_us"]),
                 str(report["failed"]), str(report["skipped"])]
        if is_ours(report["server"]) and peers:
            cells += [quotient(report, peers, "cpu_us_per_request"),
                      quotient(report, peers, "p50_us")]
        else:
            cells += ["", ""]
        lines.append(markdown_row(cells))
    lines.append("")
    lines.append("Processor time while idle (no request), in clock ticks and, in brackets, "
                 "that of the living threads: " + "; ".join(
                     "{} {:.2f} s ({:.0f} µs) in {:.0f} s".format(name, ticks, run * 1e6,
                                                                  length)
                     for name, (ticks, run, length) in idle.items()))
    return "\n".join(lines)


def number(value):
    return "-" if value is None else "{:.0f}".format(value)


def quotient(report, peers, key):
    """report[key] over the least of the peers' (blank when one is missing)."""
    values = [peer[key] for peer in peers if peer[key]]
    if report[key] is None or not values:
        return "-"
    return "{:.2f}".format(report[key] / min(values))
