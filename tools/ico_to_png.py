#!/usr/bin/env python3
"""Writes every size of an icon file as a PNG in the freedesktop icon theme layout,
OUT/hicolor/<n>x<n>/apps/<name>.png. Handles the entries icon files hold: PNG, and
32-bit DIBs with their alpha. Standard library only.

    python3 tools/ico_to_png.py share/talvo.ico OUT [name]
"""
import struct
import sys
import zlib
from pathlib import Path

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png(width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    return (PNG_SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib_to_png(data):
    header_size, width, double_height, _, bits, compression = struct.unpack_from("<IiiHHI", data)
    if bits != 32 or compression != 0:
        raise ValueError(f"only 32-bit uncompressed icon entries are read, not {bits}-bit/{compression}")
    height = double_height // 2  # the AND mask below the colours counts too
    stride = width * 4
    pixels = data[header_size:header_size + stride * height]
    rows = []
    for y in reversed(range(height)):  # DIB rows run bottom-up
        bgra = pixels[y * stride:(y + 1) * stride]
        rgba = bytearray(stride)
        rgba[0::4], rgba[1::4], rgba[2::4], rgba[3::4] = bgra[2::4], bgra[1::4], bgra[0::4], bgra[3::4]
        rows.append(bytes(rgba))
    return width, height, png(width, height, rows)


def entries(ico):
    reserved, kind, count = struct.unpack_from("<HHH", ico)
    if reserved != 0 or kind != 1:
        raise ValueError("not an icon file")
    for i in range(count):
        _, _, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        data = ico[offset:offset + size]
        if data.startswith(PNG_SIGNATURE):
            width, height = struct.unpack_from(">II", data, 16)
            yield width, height, data
        else:
            yield dib_to_png(data)


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit(__doc__)
    ico, out = Path(argv[1]), Path(argv[2])
    name = argv[3] if len(argv) == 4 else ico.stem
    for width, height, data in entries(ico.read_bytes()):
        folder = out / "hicolor" / f"{width}x{height}" / "apps"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"{name}.png").write_bytes(data)


if __name__ == "__main__":
    main(sys.argv)
