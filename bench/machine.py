"""What the machine is like: its processor's model and the kernel's mitigations.

What a system call costs differs several times over between machines (page table isolation
and the other mitigations), so the results say both at their top: figures from two
machines are then not compared blind.
"""

import glob
import os
import platform

VULNERABILITIES = "/sys/devices/system/cpu/vulnerabilities"


def processor_model():
    """The "model name" of /proc/cpuinfo, or the machine type when it has none."""
    try:
        with open("/proc/cpuinfo") as file:
            for line in file:
                key, _, value = line.partition(":")
                if key.strip() == "model name":
                    return value.strip()
    except OSError:
        pass
    return platform.machine() or "unknown"


def mitigations():
    """(name, the kernel's state) for each processor vulnerability the kernel lists."""
    found = []
    for path in sorted(glob.glob(os.path.join(VULNERABILITIES, "*"))):
        try:
            with open(path) as file:
                found.append((os.path.basename(path), file.read().strip()))
        except OSError:
            continue
    return found


def describe():
    """The lines that head the results: the processor, its cores, the kernel and each
    mitigation's state."""
    lines = ["Processor: {}, {} usable cores; kernel {}".format(
        processor_model(), len(os.sched_getaffinity(0)), platform.release())]
    states = mitigations()
    if not states:
        return lines + ["Mitigations: not listed ({} is missing)".format(VULNERABILITIES)]
    lines.append("Mitigations:")
    lines += ["- {}: {}".format(name, state) for name, state in states]
    return lines
