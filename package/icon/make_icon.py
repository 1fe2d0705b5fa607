#!/usr/bin/env python3
"""Draws the module's icon, package/icon/lorrimond.ico: one 32x32 image with 16 colours
(4 bits per pixel, the standard 16-colour palette) and its transparency mask.

The picture: a blue tile with rounded corners, a white "L" and a yellow lightning bolt, for
a compiler made quicker. Run it again after changing PICTURE; the .ico is committed.
"""
import struct
import sys
from pathlib import Path

# The standard 16-colour palette (blue, green, red as a BMP stores them).
PALETTE = [
    (0x00, 0x00, 0x00), (0x00, 0x00, 0x80), (0x00, 0x80, 0x00), (0x00, 0x80, 0x80),
    (0x80, 0x00, 0x00), (0x80, 0x00, 0x80), (0x80, 0x80, 0x00), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0x00, 0x00, 0xFF), (0x00, 0xFF, 0x00), (0x00, 0xFF, 0xFF),
    (0xFF, 0x00, 0x00), (0xFF, 0x00, 0xFF), (0xFF, 0xFF, 0x00), (0xFF, 0xFF, 0xFF),
]  # as (red, green, blue)

# One character per pixel, top row first: '.' transparent, then palette indices.
INK = {'.': None, 'n': 1, 'b': 9, 'w': 15, 'y': 14, 'o': 6}
# 'n' navy edge, 'b' bright blue tile, 'w' white letter, 'y' yellow bolt, 'o' olive shade
PICTURE = """
................................
....nnnnnnnnnnnnnnnnnnnnnnnn....
...nbbbbbbbbbbbbbbbbbbbbbbbbn...
..nbbbbbbbbbbbbbbbbbbbbbbbbbbn..
.nbbbbbbbbbbbbbbbbbbbbbbbbbbbbn.
.nbbbbbbbbbbbbbbbbbbbbbbbbbbbbn.
.nbbbbwwwwbbbbbbbbbbbbbbbyybbbn.
.nbbbbwwwwbbbbbbbbbbbbbbyyobbbn.
.nbbbbwwwwbbbbbbbbbbbbbyyobbbbn.
.nbbbbwwwwbbbbbbbbbbbbyyobbbbbn.
.nbbbbwwwwbbbbbbbbbbbyyobbbbbbn.
.nbbbbwwwwbbbbbbbbbbyyobbbbbbbn.
.nbbbbwwwwbbbbbbbbbyyyyyyyybbbn.
.nbbbbwwwwbbbbbbbbyyyyyyyyobbbn.
.nbbbbwwwwbbbbbbbbbbbbbyyobbbbn.
.nbbbbwwwwbbbbbbbbbbbbyyobbbbbn.
.nbbbbwwwwbbbbbbbbbbbyyobbbbbbn.
.nbbbbwwwwbbbbbbbbbbyyobbbbbbbn.
.nbbbbwwwwbbbbbbbbbyyobbbbbbbbn.
.nbbbbwwwwbbbbbbbbyyobbbbbbbbbn.
.nbbbbwwwwbbbbbbbbyobbbbbbbbbbn.
.nbbbbwwwwbbbbbbbbbbbbbbbbbbbbn.
.nbbbbwwwwbbbbbbbbbbbbbbbbbbbbn.
.nbbbbwwwwwwwwwwwwwwwwwbbbbbbbn.
.nbbbbwwwwwwwwwwwwwwwwwbbbbbbbn.
.nbbbbwwwwwwwwwwwwwwwwwbbbbbbbn.
.nbbbbwwwwwwwwwwwwwwwwwbbbbbbbn.
.nbbbbbbbbbbbbbbbbbbbbbbbbbbbbn.
..nbbbbbbbbbbbbbbbbbbbbbbbbbbn..
...nbbbbbbbbbbbbbbbbbbbbbbbbn...
....nnnnnnnnnnnnnnnnnnnnnnnn....
................................
"""

SIZE = 32


def rows():
    lines = [line for line in PICTURE.strip().splitlines()]
    assert len(lines) == SIZE and all(len(line) == SIZE for line in lines), "32x32 picture"
    return lines


def image_bytes():
    lines = rows()
    header = struct.pack('<IiiHHIIiiII', 40, SIZE, 2 * SIZE, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b''.join(struct.pack('<BBBB', b, g, r, 0) for (r, g, b) in PALETTE)
    xor, mask = b'', b''
    for line in reversed(lines):  # a BMP stores the bottom row first
        indices = [INK[c] if INK[c] is not None else 0 for c in line]
        xor += bytes((indices[i] << 4) | indices[i + 1] for i in range(0, SIZE, 2))
        bits = 0
        for c in line:
            bits = (bits << 1) | (1 if INK[c] is None else 0)
        mask += struct.pack('>I', bits)  # rows of 32 bits, most significant pixel first
    return header + palette + xor + mask


def icon_file():
    image = image_bytes()
    directory = struct.pack('<HHH', 0, 1, 1)
    entry = struct.pack('<BBBBHHII', SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name('lorrimond.ico')
    out.write_bytes(icon_file())
    print(f'{out}: {out.stat().st_size} bytes')


if __name__ == '__main__':
    main()
