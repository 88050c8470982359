#!/usr/bin/env python3
"""Draws the application icon files in config/icons (run by hand when the artwork changes).

A light hexagon outline holding a small rounded mark, with a short light bar under it,
on a dark blue field (#123A63). Writes PNG files, an ICO and an ICNS that embed PNGs.
"""
import math
import os
import struct
import sys
import zlib

FIELD = (0x12, 0x3A, 0x63)
LIGHT = (0xEE, 0xF3, 0xF8)


def inside_hexagon(x, y, cx, cy, r):
    # Pointy-top regular hexagon of circumradius r.
    dx, dy = abs(x - cx), abs(y - cy)
    h = r * math.sqrt(3) / 2
    return dx <= h and dy <= r - dx / math.sqrt(3)


def coverage(x, y):
    """1.0 where the light artwork is, 0.0 on the field (unit square coordinates)."""
    cx, cy = 0.5, 0.44
    ring = inside_hexagon(x, y, cx, cy, 0.30) and not inside_hexagon(x, y, cx, cy, 0.23)
    # Small rounded mark: a rounded square of half-size 0.075, corner radius 0.04.
    mx, my = abs(x - cx) - 0.035, abs(y - cy) - 0.035
    mark = math.hypot(max(mx, 0), max(my, 0)) <= 0.04
    # Short bar under the hexagon, rounded ends.
    bx = min(max(x, 0.38), 0.62)
    bar = math.hypot(x - bx, y - 0.84) <= 0.035
    return 1.0 if (ring or mark or bar) else 0.0


def render(size):
    ss = 4
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = 0.0
            for sy in range(ss):
                for sx in range(ss):
                    acc += coverage((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size)
            a = acc / (ss * ss)
            rgb = [round(f * (1 - a) + l * a) for f, l in zip(FIELD, LIGHT)]
            row += bytes(rgb + [255])
        rows.append(bytes(row))
    return rows


def png(size):
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    raw = b"".join(render(size))
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    return head + entries + blobs


def icns(images):
    body = b"".join(tag + struct.pack(">I", len(data) + 8) + data for tag, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "config", "icons")
    p32, p128, p256, p512 = png(32), png(128), png(256), png(512)
    files = {
        "32x32.png": p32,
        "128x128.png": p128,
        "128x128@2x.png": p256,
        "icon.png": p512,
        "icon.ico": ico([(32, p32), (128, p128), (256, p256)]),
        "icon.icns": icns([(b"ic07", p128), (b"ic08", p256), (b"ic09", p512)]),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
