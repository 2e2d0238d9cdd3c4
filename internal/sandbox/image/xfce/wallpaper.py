#!/usr/bin/env python3
"""Writes the sandbox's wallpaper, a PNG, to the path given: a soft diagonal gradient from deep
ink blue to muted teal with a faint violet glow. Standard library only, so the image carries
no picture files."""
import struct
import sys
import zlib

W, H = 1920, 1200
A = (16, 20, 38)
B = (18, 64, 74)
GLOW = (62, 44, 98)


def colour(x, y):
    t = x / W * 0.55 + y / H * 0.45
    c = [a + (b - a) * t for a, b in zip(A, B)]
    dx, dy = x / W - 0.55, y / H - 0.42
    k = max(0.0, 1 - (2.2 * dx * dx + 3.0 * dy * dy) * 2.4) ** 2 * 0.45
    return bytes(int(v + (g - v) * k) for v, g in zip(c, GLOW))


def rows():
    out = bytearray()
    for y in range(H):
        out.append(0)
        # The picture is smooth: one colour for each block of four pixels along a row.
        for x in range(0, W, 4):
            out += colour(x, y) * 4
    return bytes(out)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def main():
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows(), 9))
           + chunk(b"IEND", b""))
    with open(sys.argv[1], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
