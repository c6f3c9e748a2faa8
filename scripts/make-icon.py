#!/usr/bin/env python3
"""Draws the program icon (assets/icon.ico): a teal rounded square holding a
white ring with a tail, at 16x16 and 32x32, 32-bit BMP entries with alpha.
Run it again after changing the drawing; the result is committed."""
import math
import struct
import sys
from pathlib import Path

TEAL = (0x00, 0x96, 0x88)
WHITE = (0xFF, 0xFF, 0xFF)


def coverage(size, x, y, inside):
    # 4x4 supersampling for smooth edges.
    hits = 0
    for sy in range(4):
        for sx in range(4):
            if inside((x + (sx + 0.5) / 4) / size, (y + (sy + 0.5) / 4) / size):
                hits += 1
    return hits / 16


def in_square(u, v):
    r = 0.2
    cu = min(max(u, r), 1 - r)
    cv = min(max(v, r), 1 - r)
    return (u - cu) ** 2 + (v - cv) ** 2 <= r * r and 0 <= u <= 1 and 0 <= v <= 1


def in_mark(u, v):
    d = math.hypot(u - 0.47, v - 0.47)
    ring = 0.17 <= d <= 0.30
    tail = abs((u - 0.60) - (v - 0.60)) < 0.09 and 0.58 <= u <= 0.80 and 0.58 <= v <= 0.80
    return ring or tail


def image(size):
    rows = []
    for y in range(size - 1, -1, -1):  # BMP rows go bottom-up
        row = b""
        for x in range(size):
            a = coverage(size, x, y, in_square)
            m = coverage(size, x, y, in_mark)
            rgb = [round(TEAL[i] * (1 - m) + WHITE[i] * m) for i in range(3)]
            row += bytes((rgb[2], rgb[1], rgb[0], round(a * 255)))
        rows.append(row)
    pixels = b"".join(rows)
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)  # alpha channel decides; AND mask all zero
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + mask


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else
               Path(__file__).resolve().parent.parent / "assets" / "icon.ico")
    sizes = [16, 32]
    images = [image(s) for s in sizes]
    data = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, img in zip(sizes, images):
        data += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    out.write_bytes(data + b"".join(images))


if __name__ == "__main__":
    main()
