#!/usr/bin/env python3
"""Draws the product mark and writes recursos/tavelora.ico in the nine sizes from 16 to 256.

The mark: a rounded teal square with a white speech bubble holding a teal dot, so that it reads
as "someone is here to help" at every size. Pure standard library: run it again after changing
the drawing and commit the .ico it writes.
"""
import math
import struct
import sys
import zlib
from pathlib import Path

SIZES = [16, 20, 24, 32, 40, 48, 64, 128, 256]
TEAL = (0x0F, 0x76, 0x6E)
WHITE = (0xFF, 0xFF, 0xFF)
SAMPLES = 4  # per axis, for anti-aliasing


def rounded_square(x, y, radius):
    """Signed distance-ish test: inside the unit square with rounded corners."""
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return math.hypot(x - cx, y - cy) <= radius


def bubble(x, y):
    # Body: an ellipse; tail: a triangle at the lower left.
    if ((x - 0.5) / 0.32) ** 2 + ((y - 0.45) / 0.25) ** 2 <= 1:
        return True
    ax, ay, bx, by, cx, cy = 0.30, 0.60, 0.44, 0.66, 0.26, 0.82
    d = (by - cy) * (ax - cx) + (cx - bx) * (ay - cy)
    l1 = ((by - cy) * (x - cx) + (cx - bx) * (y - cy)) / d
    l2 = ((cy - ay) * (x - cx) + (ax - cx) * (y - cy)) / d
    return l1 >= 0 and l2 >= 0 and 1 - l1 - l2 >= 0


def dot(x, y):
    return math.hypot(x - 0.5, y - 0.45) <= 0.09


def pixel(size, px, py):
    """Returns (r, g, b, a) for one pixel, row 0 at the top."""
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            if not rounded_square(x, y, 0.22):
                continue
            colour = TEAL
            if bubble(x, y) and not dot(x, y):
                colour = WHITE
            acc[0] += colour[0]
            acc[1] += colour[1]
            acc[2] += colour[2]
            acc[3] += 255
    n = SAMPLES * SAMPLES
    alpha = acc[3] / n
    if alpha == 0:
        return (0, 0, 0, 0)
    scale = 255 / acc[3]
    return (round(acc[0] * scale), round(acc[1] * scale), round(acc[2] * scale), round(alpha))


def image(size):
    return [[pixel(size, x, y) for x in range(size)] for y in range(size)]


def bmp_entry(size, rows):
    """32-bit DIB with its AND mask, as icons store it (rows bottom-up, height doubled)."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            xor += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(xor) + bytes(mask)


def png_entry(size, rows):
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("tavelora.ico")
    entries = []
    for size in SIZES:
        rows = image(size)
        data = png_entry(size, rows) if size == 256 else bmp_entry(size, rows)
        entries.append((size, data))
    blob = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    for size, data in entries:
        dim = 0 if size == 256 else size
        blob += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    blob += b"".join(data for _, data in entries)
    out.write_bytes(blob)


if __name__ == "__main__":
    main()
