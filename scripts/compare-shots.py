#!/usr/bin/env python3
"""Compares the screenshots of two folders pixel for pixel.

Usage: compare-shots.py BEFORE_DIR AFTER_DIR
Every PNG of BEFORE_DIR is decoded and compared with the file of the same name in AFTER_DIR
(8-bit RGB or RGBA, not interlaced, as the engine writes them). Prints one line per file and
exits non-zero when a file is missing, cannot be read, or any pixel differs.
"""
import os
import struct
import sys
import zlib


def decode_png(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
        pos += 12 + length
    if header is None:
        raise ValueError("no header")
    width, height, depth, colour, _, _, interlace = header
    channels = {2: 3, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace != 0:
        raise ValueError("only 8-bit RGB/RGBA without interlacing is read")
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, channels, rows


def differing_pixels(a, b):
    wa, ha, ca, ra = a
    wb, hb, cb, rb = b
    if (wa, ha, ca) != (wb, hb, cb):
        return None
    n = 0
    for la, lb in zip(ra, rb):
        if la == lb:
            continue
        for x in range(wa):
            if la[x * ca:(x + 1) * ca] != lb[x * ca:(x + 1) * ca]:
                n += 1
    return n


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    before, after = sys.argv[1], sys.argv[2]
    names = sorted(n for n in os.listdir(before) if n.endswith(".png"))
    if not names:
        print(f"no PNG files in {before}", file=sys.stderr)
        return 2
    bad = 0
    for name in names:
        other = os.path.join(after, name)
        if not os.path.exists(other):
            print(f"{name}: missing after")
            bad += 1
            continue
        try:
            diff = differing_pixels(decode_png(os.path.join(before, name)), decode_png(other))
        except (OSError, ValueError, zlib.error) as e:
            print(f"{name}: unreadable ({e})")
            bad += 1
            continue
        if diff is None:
            print(f"{name}: size or channels differ")
            bad += 1
        elif diff:
            print(f"{name}: {diff} pixels differ")
            bad += 1
        else:
            print(f"{name}: same pixels")
    print(f"{len(names) - bad} of {len(names)} the same")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
