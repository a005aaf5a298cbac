#!/usr/bin/env python3
"""Lists every #include in src/talvo that points up the layers; exits 1 when there is one."""
import pathlib
import re
import sys

# Lowest first: a folder may include itself and the folders before it.
LAYERS = ["support", "platform", "store", "rules", "outputs", "exchange", "web", "update", "plugins",
          "app", "ui", "plugin_host", "selftest"]
# Folders of one height that must not include each other.
PEERS = {"outputs": "exchange", "exchange": "outputs"}
CORE = set(LAYERS) - {"ui", "plugin_host", "selftest"}

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
src = root / "src" / "talvo"
include = re.compile(r'#\s*include\s*[<"]([^">]+)[">]')
bad = []
for f in sorted(src.rglob("*")):
    if f.suffix not in (".h", ".cpp") or f.parent == src:
        if f.suffix in (".h", ".cpp") and f.parent == src:
            bad.append(f"{f.relative_to(root)}: lies outside the subsystem folders")
        continue
    mine = f.relative_to(src).parts[0]
    for n, line in enumerate(f.read_text(encoding="utf-8").splitlines(), 1):
        m = include.search(line)
        if not m:
            continue
        target = m.group(1)
        if mine in CORE and (target.startswith("Q") or target.startswith("qt")):
            bad.append(f"{f.relative_to(root)}:{n}: the core includes Qt ({target})")
        if not target.startswith("talvo/"):
            continue
        theirs = target.split("/")[1]
        if theirs not in LAYERS:
            continue
        if LAYERS.index(theirs) > LAYERS.index(mine) or PEERS.get(mine) == theirs:
            bad.append(f"{f.relative_to(root)}:{n}: {mine} includes {target}")
print("\n".join(bad) if bad else "no include runs against the layers")
sys.exit(1 if bad else 0)
