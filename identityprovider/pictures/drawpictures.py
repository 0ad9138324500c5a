#!/usr/bin/env python3
# Copyright (C) 2026 The HVAuthentication developers
# SPDX-License-Identifier: BSD-3-Clause

"""Draws the sample users' pictures that hv-identity-service serves: a
head-and-shoulders outline on a colour of each user's own, small (64 px) and
large (256 px), as PNG files beside this script. Nobody's likeness; run it
again after changing a colour.
"""

import os
import struct
import zlib

USERS = {"ada": ((47, 111, 171), (232, 240, 248)),
         "grace": ((158, 74, 110), (248, 234, 240))}
SIZES = {"small": 64, "large": 256}


def inside(x, y):
    """Whether the point (x, y) of the unit square belongs to the figure."""
    head = (x - 0.5) ** 2 + (y - 0.38) ** 2 <= 0.17 ** 2
    shoulders = y >= 0.62 and (x - 0.5) ** 2 / 0.33 ** 2 + (y - 0.98) ** 2 / 0.36 ** 2 <= 1
    return head or shoulders


def draw(size, background, figure):
    rows = []
    samples = 4  # per pixel and axis, for smooth edges
    for py in range(size):
        row = bytearray([0])  # no filter
        for px in range(size):
            covered = sum(inside((px + (sx + 0.5) / samples) / size,
                                 (py + (sy + 0.5) / samples) / size)
                          for sx in range(samples) for sy in range(samples))
            share = covered / samples ** 2
            row += bytes(round(b + (f - b) * share) for b, f in zip(background, figure))
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for user, (background, figure) in USERS.items():
        os.makedirs(os.path.join(here, user), exist_ok=True)
        for name, size in SIZES.items():
            with open(os.path.join(here, user, name + ".png"), "wb") as out:
                out.write(png(size, draw(size, background, figure)))


if __name__ == "__main__":
    main()
