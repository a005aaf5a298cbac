#!/usr/bin/env python3
"""Draws Talvo's window icon (share/talvo.ico): a month sheet with a check mark
on the banner's navy, in the banner's yellow. Standard library only.

    python3 tools/draw_icon.py [out.ico] [--png preview.png]
"""
import struct
import sys
import zlib
from pathlib import Path

NAVY = (0x1F, 0x29, 0x37)
YELLOW = (0xF2, 0xDA, 0x34)
WHITE = (0xFF, 0xFF, 0xFF)
GREEN = (0x1B, 0x5E, 0x20)

SIZES = (16, 24, 32, 48, 64, 128, 256)
SAMPLES = 4  # per axis, for smooth edges


def in_rounded_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def near_segment(x, y, ax, ay, bx, by, half_width):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= half_width * half_width


CHECK = ((0.33, 0.615), (0.455, 0.735), (0.68, 0.50))


def colour_at(x, y):
    """The colour of the topmost shape at (x, y) in unit coordinates, or None."""
    for ax, ay in ((0.335, 0.245), (0.635, 0.245)):  # binder rings over the sheet
        if in_rounded_rect(x, y, ax, ay, ax + 0.07, ay + 0.12, 0.03):
            return NAVY
    if in_rounded_rect(x, y, 0.19, 0.27, 0.81, 0.84, 0.07):
        for (ax, ay), (bx, by) in zip(CHECK, CHECK[1:]):
            if near_segment(x, y, ax, ay, bx, by, 0.045):
                return GREEN
        return YELLOW if y < 0.40 else WHITE
    if in_rounded_rect(x, y, 0.02, 0.02, 0.98, 0.98, 0.2):
        return NAVY
    return None


def render(size):
    """RGBA rows of one icon size."""
    rows = []
    step = 1.0 / (size * SAMPLES)
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px * SAMPLES + sx + 0.5) * step, (py * SAMPLES + sy + 0.5) * step)
                    if c:
                        r, g, b, hits = r + c[0], g + c[1], b + c[2], hits + 1
            if hits:
                row += bytes((r // hits, g // hits, b // hits, 255 * hits // (SAMPLES * SAMPLES)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def bmp(size, rows):
    """A 32-bit DIB entry with its AND mask, as icon files keep the small sizes."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, size * size * 4, 0, 0, 0, 0)
    pixels = bytearray()
    for r in reversed(rows):  # bottom-up
        for i in range(0, len(r), 4):
            pixels += bytes((r[i + 2], r[i + 1], r[i], r[i + 3]))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for r in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(size):
            if r[x * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def main(argv):
    out = Path(argv[1]) if len(argv) > 1 and not argv[1].startswith("--") else \
        Path(__file__).resolve().parent.parent / "share" / "talvo.ico"
    preview = Path(argv[argv.index("--png") + 1]) if "--png" in argv else None
    images = []
    for size in SIZES:
        rows = render(size)
        # The largest size is stored as PNG, as icon files do; the others as DIBs.
        images.append((size, png(size, rows) if size >= 256 else bmp(size, rows)))
        if preview and size == 256:
            preview.write_bytes(png(size, rows))
    out.write_bytes(ico(images))
    print(f"{out}: {len(images)} sizes, {out.stat().st_size} bytes")


if __name__ == "__main__":
    main(sys.argv)
