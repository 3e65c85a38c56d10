"""Where the processes of one table run: the servers on a set of cores, wrk on the others.

A placement is either confined (every server under `taskset -c LIST`, wrk on the cores of
the harness that LIST leaves free) or unconfined (servers and wrk share every core, as a
plain run does).
"""

import os

UNCONFINED = "unconfined"


def parse_list(text):
    """The cores of a taskset list such as "0-3,8" as a sorted list; ValueError if malformed."""
    cores = set()
    for part in text.split(","):
        first, _, last = part.strip().partition("-")
        low = int(first)
        high = int(last) if last else low
        if low < 0 or high < low:
            raise ValueError("not a core list: " + text)
        cores.update(range(low, high + 1))
    return sorted(cores)


def format_list(cores):
    """The shortest taskset list for cores: [0, 1, 2, 3, 8] gives "0-3,8"."""
    parts = []
    for core in sorted(cores):
        if parts and parts[-1][1] == core - 1:
            parts[-1][1] = core
        else:
            parts.append([core, core])
    return ",".join(str(low) if low == high else "{}-{}".format(low, high)
                    for low, high in parts)


class Placement:
    """The cores of the servers and of wrk for one table.

    text is a taskset list, or "unconfined" (or empty) for no confinement. Raises
    ValueError when the list names a core that the harness may not use or leaves none to
    wrk.
    """

    def __init__(self, text):
        usable = sorted(os.sched_getaffinity(0))
        self.confined = bool(text) and text != UNCONFINED
        if not self.confined:
            self.server_cores = usable
            self.wrk_cores = usable
            return
        self.server_cores = parse_list(text)
        outside = set(self.server_cores) - set(usable)
        if outside:
            raise ValueError("cores {} are not among the usable cores {}".format(
                format_list(outside), format_list(usable)))
        self.wrk_cores = [core for core in usable if core not in self.server_cores]
        if not self.wrk_cores:
            raise ValueError("server cores {} leave no core to wrk".format(text))

    def server_launcher(self):
        """The command prefix that confines a server (none when unconfined)."""
        return self.launcher(self.server_cores)

    def wrk_launcher(self):
        """The command prefix that keeps wrk off the servers' cores (none when unconfined)."""
        return self.launcher(self.wrk_cores)

    def launcher(self, cores):
        return ["taskset", "-c", format_list(cores)] if self.confined else []

    def name(self):
        """A short name for folders and keys: "cores-0-3" or "unconfined"."""
        return "cores-" + format_list(self.server_cores) if self.confined else UNCONFINED

    def describe(self):
        if not self.confined:
            return "unconfined: servers and wrk share all {} cores".format(
                len(self.server_cores))
        return "{} server cores ({}), wrk on the other {} ({})".format(
            len(self.server_cores), format_list(self.server_cores), len(self.wrk_cores),
            format_list(self.wrk_cores))
