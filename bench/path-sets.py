#!/usr/bin/env python3
"""Writes the path sets of the size curve, as traces of lookups only (`L <path>`, each path
once), so that every benchmark driver takes them as a trace's failed lookups:

  real       the distinct paths of a captured trace (failed lookups and found files, in
             first-seen order); past its count, the same paths again under further folders
             (/copy1/..., /copy2/...), as the same headers reached through other build trees;
  numbered   /work/project/include/file000000.h, file000001.h, ...: generated names that
             differ only in their digits;
  colliding  /work/project/include/ followed by 12 lower-case letters and .h, all of the same
             length and byte sum, so the table's hash puts every one into the same chain.

  bench/path-sets.py sets OUTDIR --trace TRACE [--sizes 1000,10000,100000,1000000]
Writes OUTDIR/FAMILY-SIZE.trace.gz; a file that is there already is kept.

  bench/path-sets.py distinct TRACE OUT [--rename OLD=NEW]
Writes a captured trace's distinct paths once each, in first-seen order, as a small trace:
`L <path>` for each, followed by `Q <path>` for those the compiler found, so that its failed
lookups and its found files stay apart. --rename puts NEW in place of a leading OLD (the
folder the build was captured in), so that the file names no machine's own folders.
"""

import argparse
import gzip
import itertools
import os

PREFIX = b"/work/project/include/"


def distinct_paths(trace):
    """The trace's distinct paths in first-seen order, and the set of those it queried."""
    seen, order, queried = set(), [], set()
    with gzip.open(trace, "rb") if trace.endswith(".gz") else open(trace, "rb") as f:
        for line in f:
            line = line.rstrip(b"\n")
            if line[:2] in (b"L ", b"Q "):
                if line[2:] not in seen:
                    seen.add(line[2:])
                    order.append(line[2:])
                if line[:1] == b"Q":
                    queried.add(line[2:])
    return order, queried


def write_distinct(trace, out, rename):
    old, new = (os.fsencode(x) for x in rename.split("=", 1)) if rename else (None, None)
    order, queried = distinct_paths(trace)
    with gzip.open(out, "wb", compresslevel=9) as f:
        f.write(b"# the distinct paths of a captured build, each once; Q marks a found file\n")
        for path in order:
            spelt = new + path[len(old):] if old and path.startswith(old) else path
            f.write(b"L " + spelt + b"\n")
            if path in queried:
                f.write(b"Q " + spelt + b"\n")


def real(base, size):
    copy = 0
    while True:
        for p in base:
            if size == 0:
                return
            yield p if copy == 0 else b"/copy%d%s" % (copy, p)
            size -= 1
        copy += 1


def numbered(size):
    for i in range(size):
        yield PREFIX + b"file%06d.h" % i


def colliding(size):
    # Eleven letters run through their values; the twelfth makes the byte sum 12 * 'm'.
    target = 12 * ord("m")
    letters = range(ord("a"), ord("z") + 1)
    made = 0
    for head in itertools.product(letters, repeat=11):
        last = target - sum(head)
        if ord("a") <= last <= ord("z"):
            yield PREFIX + bytes(head) + bytes([last]) + b".h"
            made += 1
            if made == size:
                return


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = p.add_subparsers(dest="command", required=True)
    d = sub.add_parser("distinct")
    d.add_argument("trace")
    d.add_argument("out")
    d.add_argument("--rename")
    g = sub.add_parser("sets")
    g.add_argument("outdir")
    g.add_argument("--trace", required=True, help="the captured trace of the real set")
    g.add_argument("--sizes", default="1000,10000,100000,1000000")
    args = p.parse_args()
    if args.command == "distinct":
        write_distinct(args.trace, args.out, args.rename)
        return
    os.makedirs(args.outdir, exist_ok=True)
    sizes = [int(s) for s in args.sizes.split(",")]
    base = None
    for family in ("real", "numbered", "colliding"):
        for size in sizes:
            out = os.path.join(args.outdir, f"{family}-{size}.trace.gz")
            if os.path.exists(out):
                continue
            if family == "real" and base is None:
                base = distinct_paths(args.trace)[0]
            paths = real(base, size) if family == "real" else numbered(size) if family == "numbered" else colliding(size)
            with gzip.open(out + ".part", "wb", compresslevel=1) as f:
                f.write(b"# " + family.encode() + b" path set\n")
                for path in paths:
                    f.write(b"L " + path + b"\n")
            os.replace(out + ".part", out)
            print(out)


if __name__ == "__main__":
    main()
