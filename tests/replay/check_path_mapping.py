#!/usr/bin/env python3
"""tools/replay/replay's mapping of absolute POSIX paths to wine drives, on a made-up prefix: the
drive whose folder is the longest prefix of the path wins, a folder only matches at a
separator, and paths that are not absolute stay as they are."""

import importlib.machinery
import importlib.util
import os
import sys
import tempfile

# The tool has no .py ending, so it is loaded by name from its path.
loader = importlib.machinery.SourceFileLoader("replay", sys.argv[1])
replay = importlib.util.module_from_spec(importlib.util.spec_from_loader("replay", loader))
loader.exec_module(replay)

with tempfile.TemporaryDirectory(prefix="check-mapping.") as tmp:
    prefix = os.path.join(tmp, "prefix")
    projects = os.path.join(tmp, "projects")
    os.makedirs(os.path.join(prefix, "dosdevices"))
    os.makedirs(os.path.join(prefix, "drive_c"))
    os.makedirs(projects)
    os.symlink("../drive_c", os.path.join(prefix, "dosdevices", "c:"))
    os.symlink("/", os.path.join(prefix, "dosdevices", "z:"))
    os.symlink(projects, os.path.join(prefix, "dosdevices", "p:"))
    os.environ["WINEPREFIX"] = prefix
    drives = replay.wine_drives()
    p = os.fsencode(os.path.realpath(projects))
    c = os.fsencode(os.path.realpath(os.path.join(prefix, "drive_c")))
    cases = [
        (b"/usr/include/stdio.h", b"Z:\\usr\\include\\stdio.h"),
        (p + b"/app/main.h", b"P:\\app\\main.h"),
        (p + b"x/main.h", b"Z:" + (p + b"x/main.h").replace(b"/", b"\\")),  # not under P:
        (c + b"/windows/a.h", b"C:\\windows\\a.h"),
        (b"relative/a.h", b"relative/a.h"),
        (b"C:\\already\\a.h", b"C:\\already\\a.h"),
        (b"", b""),
        (b"/caf\xe9/A.H", b"Z:\\caf\xe9\\A.H"),
    ]
    failures = [(path, got, want) for path, want in cases
                if (got := replay.windows_path(path, drives)) != want]
    for path, got, want in failures:
        print(f"FAILED: {path!r} -> {got!r}, expected {want!r}")
    sys.exit(1 if failures else 0)
