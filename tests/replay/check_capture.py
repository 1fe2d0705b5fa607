#!/usr/bin/env python3
"""Captures traces of a small made-up build with tools/capture/capture-trace and checks them: the
compiler proper's header probes in order, a Q line after exactly the probes that found a
file, relative paths made absolute with their spelling kept, one compile for the build or
one per unit, gzip output by name, and no object file written.
"""

import gzip
import json
import os
import subprocess
import sys
import tempfile

CAPTURE = sys.argv[1]
failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED:", what)


def capture(tmp, compdb, out, *options):
    subprocess.run([sys.executable, CAPTURE, "-o", out, *options, compdb], check=True,
                   stderr=subprocess.DEVNULL)
    opener = gzip.open if out.endswith(".gz") else open
    with opener(out, "rb") as f:
        data = f.read()
    expect(data.endswith(b"\n") and b"\r" not in data, f"{out}: LF line ends")
    return [l for l in data.split(b"\n") if l and not l.startswith(b"#")]


def ours(lines, tmp):
    """The events about the build's own files (GCC's own probes left out)."""
    base = os.fsencode(tmp)
    return [l for l in lines if l[2:].startswith(base) and b"stdc-predef" not in l]


with tempfile.TemporaryDirectory(prefix="check-capture.") as tmp:
    for d in ("src", "inc1", "inc2", "b"):
        os.mkdir(os.path.join(tmp, d))
    files = {"src/main.cpp": '#include "local.h"\n#include <sys.h>\n',
             "src/local.h": "// local\n", "inc2/sys.h": "// sys\n",
             "b/other.cpp": '#include "../src/local.h"\n#include <sys.h>\n'}
    for name, text in files.items():
        with open(os.path.join(tmp, name), "w") as f:
            f.write(text)
    compdb = os.path.join(tmp, "compile_commands.json")
    with open(compdb, "w") as f:
        json.dump([
            {"directory": tmp, "file": "src/main.cpp",
             "command": "g++ -Iinc1 -Iinc2 -MD -MF main.d -c src/main.cpp -o main.o"},
            {"directory": os.path.join(tmp, "b"), "file": "other.cpp",
             "arguments": ["g++", "-I../inc1", "-I../inc2", "-c", "other.cpp", "-o", "other.o"]},
        ], f)

    whole = capture(tmp, compdb, os.path.join(tmp, "whole.trace"))
    t = os.fsencode(tmp)
    expect(ours(whole, tmp) == [
        b"L " + t + b"/src/main.cpp", b"Q " + t + b"/src/main.cpp",
        b"L " + t + b"/src/local.h", b"Q " + t + b"/src/local.h",
        b"L " + t + b"/inc1/sys.h",
        b"L " + t + b"/inc2/sys.h", b"Q " + t + b"/inc2/sys.h",
        b"L " + t + b"/b/other.cpp", b"Q " + t + b"/b/other.cpp",
        b"L " + t + b"/b/../src/local.h", b"Q " + t + b"/b/../src/local.h",
        b"L " + t + b"/b/../inc1/sys.h",
        b"L " + t + b"/b/../inc2/sys.h", b"Q " + t + b"/b/../inc2/sys.h",
    ], "the build's probes, in order, with their spelling")
    expect(whole[0] == b"B" and whole[-1] == b"A" and whole.count(b"B") == 1 and whole.count(b"A") == 1,
           "the whole build is one compile")
    # Every probe, the compiler's own included: a Q follows exactly the probes that found a file.
    for i, line in enumerate(whole):
        if line.startswith(b"L "):
            found = i + 1 < len(whole) and whole[i + 1] == b"Q " + line[2:]
            expect(found == os.path.isfile(line[2:]), f"Q after {line!r} only if it exists")
        if line.startswith(b"Q "):
            expect(whole[i - 1] == b"L " + line[2:], f"{line!r} follows its L")

    per_unit = capture(tmp, compdb, os.path.join(tmp, "units.trace.gz"), "--per-unit")
    expect([l for l in per_unit if l in (b"B", b"A")] == [b"B", b"A", b"B", b"A"],
           "--per-unit: one compile per unit")
    expect([l for l in per_unit if l not in (b"B", b"A")] == [l for l in whole if l not in (b"B", b"A")],
           "--per-unit: the same probes")
    expect(not any(os.path.exists(os.path.join(tmp, p)) for p in ("main.o", "main.d", "b/other.o")),
           "nothing but the trace is written")

sys.exit(1 if failures else 0)
