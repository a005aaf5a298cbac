#!/usr/bin/env python3
"""Writes the seeds of fuzz_plugin_package: a package of the right shape (its signature is
not the maker's) and the hostile shapes that once cost gigabytes before the signature was
checked: a member that declares 3.75 GB, and deflate bombs of 100 MB, declared honestly and
declared as 1 kB."""
import io
import json
import os
import struct
import sys
import zipfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "plugin_package")
MANIFEST = json.dumps({"id": "probe", "version": "1.0.0"}).encode()
CODE = b"def register(api):\n    api.add_menu('x', None)\n"
SIGNATURE = bytes(range(256))


def package(code_chunks):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("manifest.json", MANIFEST)
        with z.open("plugin.py", "w") as f:
            for chunk in code_chunks:
                f.write(chunk)
        z.writestr("signature", SIGNATURE)
    return bytearray(buf.getvalue())


def declare(data, name, size):
    """Writes `size` as the member's uncompressed size in its local and central headers."""
    raw = name.encode()
    for sig, size_at, name_len_at, name_at in ((b"PK\x03\x04", 22, 26, 30), (b"PK\x01\x02", 24, 28, 46)):
        i = data.find(sig)
        while i >= 0:
            n = struct.unpack_from("<H", data, i + name_len_at)[0]
            if data[i + name_at:i + name_at + n] == raw:
                struct.pack_into("<I", data, i + size_at, size)
            i = data.find(sig, i + 4)
    return data


def main():
    os.makedirs(OUT, exist_ok=True)
    small = package([CODE])
    zeros = [bytes(1 << 20)] * 100
    seeds = {
        "shape.talvoplugin": small,
        "huge-member.talvoplugin": declare(bytearray(small), "manifest.json", 0xF0000000),
        "bomb-100mb.talvoplugin": package(zeros),
        "bomb-declared-1kb.talvoplugin": declare(package(zeros), "plugin.py", 1000),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
