#!/usr/bin/env python3
"""Draws the application icon ui/app-icon.png (128 x 128 RGBA): an orange rounded square with a
white magnifying glass over three document lines. Standard library only; run it again after
changing the drawing and commit the result."""

import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 128
SAMPLES = 4  # sub-pixel samples per axis for smooth edges

TOP = (242, 148, 66)
BOTTOM = (196, 92, 20)
WHITE = (255, 255, 255)
LINE = (255, 236, 214)


def in_rounded_square(x, y, inset, radius):
    lo, hi = inset, SIZE - inset
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def dist_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def shade(x, y):
    """Colour and alpha of one sample point."""
    if not in_rounded_square(x, y, 6, 28):
        return None
    t = (x + y) / (2 * SIZE)
    base = tuple(round(TOP[i] + (BOTTOM[i] - TOP[i]) * t) for i in range(3))
    # Soft highlight in the upper left.
    glow = max(0.0, 1.0 - math.hypot(x - 34, y - 26) / 80) * 0.22
    colour = tuple(round(c + (255 - c) * glow) for c in base)

    lens_x, lens_y, lens_r = 56, 54, 27
    d = math.hypot(x - lens_x, y - lens_y)
    # Document lines inside the lens.
    if d < lens_r - 6:
        for row, (left, right) in enumerate(((40, 72), (40, 68), (40, 62))):
            ly = 44 + row * 10
            if left <= x <= right and abs(y - ly) <= 2.2:
                return LINE
    # Lens ring and handle.
    if abs(d - lens_r) <= 6:
        return WHITE
    if dist_to_segment(x, y, 76, 74, 98, 96) <= 8:
        return WHITE
    return colour


def render():
    rows = []
    step = 1.0 / SAMPLES
    for py in range(SIZE):
        row = bytearray([0])  # filter type none
        for px in range(SIZE):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = shade(px + (sx + 0.5) * step, py + (sy + 0.5) * step)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            if hits == 0:
                row += bytes(4)
            else:
                row += bytes([round(acc[0] / hits), round(acc[1] / hits), round(acc[2] / hits),
                              round(255 * hits / (SAMPLES * SAMPLES))])
        rows.append(bytes(row))
    return b"".join(rows)


def png(raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "ui" / "app-icon.png"
    out.write_bytes(png(render()))
    print(out)


if __name__ == "__main__":
    main()
