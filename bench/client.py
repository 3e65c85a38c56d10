"""A plain socket client: single GETs whose replies are checked byte for byte, and many
connections held open at once."""

import collections
import socket
import threading
import time

HOST = "127.0.0.1"
REPLY_SECONDS = 10


def request_line(path):
    return "GET {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\n\r\n".format(
        path, HOST).encode("ascii")


def body_of(reply):
    """The body of an HTTP reply whose status is 200, or None for any other reply.

    Header lines may end with CR LF or with a bare LF (as ours do).
    """
    if not reply.startswith(b"HTTP/1.") or reply[9:12] != b"200":
        return None
    ends = [reply.find(separator) + len(separator) for separator in (b"\r\n\r\n", b"\n\n")
            if reply.find(separator) >= 0]
    if not ends:
        return None
    return reply[min(ends):]


def read_to_end(connection, deadline):
    """Reads until the server closes; returns the bytes, or None on a time-out or a reset."""
    chunks = []
    while True:
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return None
        connection.settimeout(remaining)
        try:
            chunk = connection.recv(1 << 16)
        except OSError:
            return None
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def get_matches(port, path, expected, seconds=REPLY_SECONDS):
    """True when one GET of path on a new connection gets status 200 and exactly expected."""
    deadline = time.monotonic() + seconds
    try:
        with socket.create_connection((HOST, port), timeout=seconds) as connection:
            connection.sendall(request_line(path))
            reply = read_to_end(connection, deadline)
    except OSError:
        return False
    return reply is not None and body_of(reply) == expected


def timed_gets(port, path, expected, seconds, interval, timeout):
    """One GET of path every interval seconds for seconds, each on a new connection in a
    thread of its own with timeout seconds to be answered. Returns how many were sent and
    the sorted times, in milliseconds, of those that got status 200 and exactly expected."""
    times = []
    lock = threading.Lock()

    def one():
        start = time.monotonic()
        if get_matches(port, path, expected, timeout):
            with lock:
                times.append((time.monotonic() - start) * 1000)

    threads = []
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        threads.append(threading.Thread(target=one, daemon=True))
        threads[-1].start()
        time.sleep(max(0.0, start + len(threads) * interval - time.monotonic()))
    for thread in threads:
        thread.join(timeout + 1)
    with lock:
        return len(threads), sorted(times)


def get_until_answered(port, path, expected, seconds):
    """Repeats get_matches until one succeeds or seconds pass; returns whether one did."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if get_matches(port, path, expected, max(1.0, deadline - time.monotonic())):
            return True
        time.sleep(0.2)
    return False


def open_idle(port, count, seconds):
    """Opens up to count connections, sending nothing, within seconds; returns the sockets."""
    deadline = time.monotonic() + seconds
    held = []
    for _ in range(count):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            break
        try:
            held.append(socket.create_connection((HOST, port), timeout=min(remaining, 5.0)))
        except OSError:
            continue
    return held


def close_all(connections):
    for connection in connections:
        connection.close()


def outcome(reply, expected):
    """Names what a reply was: "correct", its first line when it is another reply, or
    "no reply" for a time-out, a reset or a close without a byte."""
    if not reply:
        return "no reply"
    if body_of(reply) == expected:
        return "correct"
    return reply.split(b"\n", 1)[0].rstrip(b"\r\0").decode("latin-1")[:40]


def answers_on_each(connections, path, expected, seconds):
    """Sends one GET on every held connection, then reads every reply within seconds.

    Returns a Counter of the outcomes (see outcome).
    """
    for connection in connections:
        try:
            connection.sendall(request_line(path))
        except OSError:
            continue
    deadline = time.monotonic() + seconds
    outcomes = collections.Counter()
    for connection in connections:
        outcomes[outcome(read_to_end(connection, deadline), expected)] += 1
    return outcomes
