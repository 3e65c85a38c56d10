"""Checks what a Windows executable carries with it, read with the cross toolchain's tools.

    check_windows_executable.py WINDRES OBJDUMP EXECUTABLE

- Its application manifest: exactly one manifest resource, the one that Windows reads when
  it creates the process (type 24, name 1), whose requested execution level is asInvoker
  without user-interface access, so that the program never asks for elevation, and which
  sets UTF-8 as the code page of the program's calls.
- It is self-contained: it imports only from libraries that every Windows installation has,
  none of the compiler's runtime libraries.

Exits with status 0 when both hold; otherwise names what is wrong and exits with 1.
"""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

MANIFEST_TYPE = 24
PROCESS_MANIFEST_NAME = 1
# The namespaces in which Windows looks for the execution level.
TRUST_NAMESPACES = ("urn:schemas-microsoft-com:asm.v3", "urn:schemas-microsoft-com:asm.v2")
WINDOWS_SETTINGS_2019 = "http://schemas.microsoft.com/SMI/2019/WindowsSettings"
SYSTEM_LIBRARIES = {"kernel32.dll", "msvcrt.dll", "ws2_32.dll"}
TOOL_SECONDS = 120


def read_resources(windres, executable):
    """Returns the resources of the executable as (type, name, data) triples."""
    with tempfile.TemporaryDirectory() as folder:
        compiled = os.path.join(folder, "resources.res")
        run = subprocess.run([windres, "--input-format=coff", "--input", executable,
                              "--output-format=res", "--output", compiled],
                             capture_output=True, text=True, timeout=TOOL_SECONDS)
        if run.returncode != 0 and "no resource" in run.stderr:
            return []
        if run.returncode != 0:
            raise AssertionError("windres cannot read the resources: " + run.stderr)
        with open(compiled, "rb") as file:
            return list(parse_res(file.read()))


def parse_res(data):
    """Yields (type, name, data) for each entry of a compiled resource file (.res)."""
    offset = 0
    while offset + 8 <= len(data):
        size, header_size = struct.unpack_from("<II", data, offset)
        kind, after_kind = parse_identifier(data, offset + 8)
        name, _ = parse_identifier(data, after_kind)
        start = offset + header_size
        # The first entry of every .res file is an empty one that marks the format.
        if size > 0 or kind != 0:
            yield kind, name, data[start:start + size]
        offset = align(start + size)


def parse_identifier(data, offset):
    """Reads a resource type or name: a number after 0xFFFF, or a zero-ended UTF-16 text."""
    (first,) = struct.unpack_from("<H", data, offset)
    if first == 0xFFFF:
        (number,) = struct.unpack_from("<H", data, offset + 2)
        return number, offset + 4
    end = offset
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[offset:end].decode("utf-16-le"), align(end + 2)


def align(offset):
    return (offset + 3) & ~3


def execution_levels(manifest):
    """Returns the (level, uiAccess) pairs that a manifest requests."""
    root = ElementTree.fromstring(manifest)
    levels = []
    for namespace in TRUST_NAMESPACES:
        for element in root.iter("{%s}requestedExecutionLevel" % namespace):
            levels.append((element.get("level"), element.get("uiAccess")))
    return levels


def active_code_pages(manifest):
    """Returns the code pages that a manifest sets for the program's calls."""
    root = ElementTree.fromstring(manifest)
    return [element.text for element in root.iter("{%s}activeCodePage" % WINDOWS_SETTINGS_2019)]


def imported_libraries(objdump, executable):
    """Returns the names of the libraries that the executable imports from, in lower case."""
    listing = subprocess.run([objdump, "--private-headers", executable], check=True,
                             capture_output=True, text=True, timeout=TOOL_SECONDS).stdout
    return {line.split(":", 1)[1].strip().lower()
            for line in listing.splitlines() if line.strip().startswith("DLL Name:")}


class WindowsExecutable(unittest.TestCase):
    windres = objdump = executable = None

    def test_it_asks_to_run_as_the_invoking_user_without_ui_access_in_utf_8(self):
        manifests = [(name, data) for kind, name, data in
                     read_resources(self.windres, self.executable) if kind == MANIFEST_TYPE]
        self.assertEqual([name for name, _ in manifests], [PROCESS_MANIFEST_NAME])
        self.assertEqual(execution_levels(manifests[0][1]), [("asInvoker", "false")])
        self.assertEqual(active_code_pages(manifests[0][1]), ["UTF-8"])

    def test_it_needs_no_library_beside_it(self):
        libraries = imported_libraries(self.objdump, self.executable)
        self.assertIn("kernel32.dll", libraries)
        self.assertEqual(libraries - SYSTEM_LIBRARIES, set())


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    WindowsExecutable.windres, WindowsExecutable.objdump, WindowsExecutable.executable = \
        sys.argv[1:]
    import harness
    harness.main(argv=sys.argv[:1])
