#!/usr/bin/env python3
"""Packs dist/ into Lorrimond-VERSION.zip, the version read from the file version of the
shipped module's own version block, every file under a folder of the same name.

The zip is the same byte for byte whenever dist/ holds the same bytes: entries in sorted order,
each with the time of SOURCE_DATE_EPOCH (UTC; 1980-01-01 00:00, the earliest time a zip entry
can hold, when it is unset or earlier), read-write permissions for the owner and read for
everyone, no extra fields, and the same compression level.
Usage: dist-zip.py DIST MODULE OUT_FOLDER; prints the zip's path."""
import os
import sys
import time
import zipfile

EARLIEST = (1980, 1, 1, 0, 0, 0)
PERMISSIONS = 0o100644  # a regular file, rw-r--r--


def file_version(module):
    """The "FileVersion" string of a module's version block (UTF-16 key, then its value)."""
    with open(module, "rb") as f:
        data = f.read()
    key = "FileVersion".encode("utf-16-le") + b"\0\0"
    at = data.find(key)
    if at < 0:
        sys.exit("dist-zip: no FileVersion in " + module)
    at += len(key)
    while at % 4:  # the value starts on a 32-bit boundary
        at += 1
    end = at
    while end + 2 <= len(data) and data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le")


def entry_time():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        return EARLIEST
    stamp = time.gmtime(int(epoch))[:6]
    return max(stamp, EARLIEST)


def add(z, path, name, when):
    entry = zipfile.ZipInfo(name, when)
    entry.create_system = 3  # the permissions below are Unix ones, whoever packs the zip
    entry.external_attr = PERMISSIONS << 16
    entry.compress_type = zipfile.ZIP_DEFLATED
    with open(path, "rb") as f:
        z.writestr(entry, f.read(), compresslevel=9)


def main():
    dist, module, out_folder = sys.argv[1:4]
    name = "Lorrimond-" + file_version(module)
    path = os.path.join(out_folder, name + ".zip")
    when = entry_time()
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for entry in sorted(os.listdir(dist)):
            add(z, os.path.join(dist, entry), name + "/" + entry, when)
    print(path)


if __name__ == "__main__":
    main()
