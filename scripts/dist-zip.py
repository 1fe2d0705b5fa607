#!/usr/bin/env python3
"""Packs dist/ into Lorrimond-VERSION.zip, the version read from the file version of the
shipped module's own version block, every file under a folder of the same name.
Usage: dist-zip.py DIST MODULE OUT_FOLDER; prints the zip's path."""
import os
import sys
import zipfile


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


def main():
    dist, module, out_folder = sys.argv[1:4]
    name = "Lorrimond-" + file_version(module)
    path = os.path.join(out_folder, name + ".zip")
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for entry in sorted(os.listdir(dist)):
            z.write(os.path.join(dist, entry), name + "/" + entry)
    print(path)


if __name__ == "__main__":
    main()
