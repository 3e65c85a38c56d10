"""A memory control group of its own for a server under test, on cgroup v1 or v2.

The group is made below the group that the test process belongs to, and only the server
joins it: a small shell joins the group and then execs the server, so that the test's own
memory is never charged to it.
"""

import os
import unittest


def _mounts():
    """Yields (root, mount point, file system type, super options) for every mount."""
    with open("/proc/self/mountinfo") as mounts:
        for line in mounts:
            fields, _, system = line.partition(" - ")
            fields, system = fields.split(), system.split()
            if len(fields) >= 5 and len(system) >= 3:
                yield fields[3], fields[4], system[0], system[2].split(",")


def _own_group(unified):
    """The path of this process's group in the unified hierarchy, or in the version 1
    hierarchy with the memory controller; None when it belongs to none."""
    with open("/proc/self/cgroup") as groups:
        for line in groups:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if (controllers == "") if unified else ("memory" in controllers.split(",")):
                return path
    return None


def _folder_of_own_group(unified):
    group = _own_group(unified)
    if group is None:
        return None
    for root, mount_point, kind, options in _mounts():
        if kind == ("cgroup2" if unified else "cgroup") and (unified or "memory" in options):
            if root != "/" and group.startswith(root):
                group = group[len(root):]
            return mount_point + group.rstrip("/")
    return None


class MemoryGroup:
    """A new memory group with a limit of limit bytes. launcher is put before the server's
    command line so that the server runs in the group. Raises unittest.SkipTest, saying
    why, where no group with a memory limit can be made here."""

    def __init__(self, limit, name):
        self.limit = limit
        self.folder = None
        reasons = []
        for unified in (True, False):
            own = _folder_of_own_group(unified)
            if own is None:
                continue
            # On v2 a group that holds processes cannot pass the memory controller on to
            # groups below it, but the group above it often does already.
            for parent in (own, os.path.dirname(own)) if unified else (own,):
                try:
                    self._make(parent, name, unified)
                    return
                except OSError as error:
                    reasons.append("{}: {}".format(parent, error))
                    self.close()
        raise unittest.SkipTest("no memory control group can be made here ({})".format(
            "; ".join(reasons) or "no memory controller is mounted"))

    def _make(self, parent, name, unified):
        self.unified = unified
        if unified:
            limit_file = "memory.max"
            # The memory controller must be on for the groups below the parent.
            control = os.path.join(parent, "cgroup.subtree_control")
            # Above the hierarchy's root there is no group, and no such file to open.
            with open(control) as enabled:
                if "memory" not in enabled.read().split():
                    with open(control, "w") as enable:
                        enable.write("+memory")
        else:
            limit_file = "memory.limit_in_bytes"
        self.folder = os.path.join(parent, name)
        os.mkdir(self.folder)
        with open(os.path.join(self.folder, limit_file), "w") as limit:
            limit.write(str(self.limit))
        if not unified and os.path.exists(os.path.join(self.folder, "memory.memsw.limit_in_bytes")):
            # No swap to escape the limit into, where the machine has swap.
            with open(os.path.join(self.folder, "memory.memsw.limit_in_bytes"), "w") as limit:
                limit.write(str(self.limit))

    @property
    def launcher(self):
        procs = os.path.join(self.folder, "cgroup.procs")
        return ["sh", "-c", 'echo $$ > "$0" && exec "$@"', procs]

    def oom_kills(self):
        """How many processes the kernel killed in the group for want of memory."""
        name = "memory.events" if self.unified else "memory.oom_control"
        with open(os.path.join(self.folder, name)) as events:
            for line in events:
                key, _, value = line.partition(" ")
                if key == "oom_kill":
                    return int(value)
        return 0

    def close(self):
        """Removes the group; its processes must have ended."""
        if self.folder is not None and os.path.isdir(self.folder):
            os.rmdir(self.folder)
        self.folder = None
