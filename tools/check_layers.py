#!/usr/bin/env python3
"""Lists every #include of src/ that runs against the layer table src/talvo/layers.txt, and every
document that no longer quotes the table; exits 1 when there is one.

Usage: check_layers.py [ROOT]   (ROOT: the repository; by default the one this script is in)
"""
import os
import pathlib
import re
import sys

TABLE = pathlib.Path("src/talvo/layers.txt")
# Documents that show the table to people; each quotes its lines verbatim in a ``` block.
QUOTED_BY = ["README.md", "docs/architecture.md"]
# Programs outside src/talvo and the layer each stands on: it may include that layer and the
# lines below it. Nothing includes a program but the program itself.
PROGRAMS = {"main.cpp": "app", "standin": "web", "sign_plugin": "plugins"}
# Headers of store that no other folder of src includes: the layers above reach the tables through
# the store's functions (the tests, outside src, may include them).
STORE_ONLY = {"talvo/store/connection.h"}
# Where Qt may be included; the rest is plain C++ that tests and tools use without a display.
QT = {"ui", "plugin_host", "selftest", "main.cpp"}
SOURCE = (".h", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


class Problem(Exception):
    pass


def read_table(root):
    """The table's lines of names, highest first, and each name's height (0 at the bottom)."""
    path = root / TABLE
    if not path.is_file():
        raise Problem(f"{TABLE} is missing: it holds the layer table that the build and this check read.")
    lines = [l.split() for l in path.read_text(encoding="utf-8").splitlines() if l.strip() and not l.startswith("#")]
    height = {}
    for n, names in enumerate(lines):
        for name in names:
            if name in height:
                raise Problem(f"{TABLE} names {name} twice; each folder has one height.")
            height[name] = len(lines) - 1 - n
    return lines, height


class Checker:
    def __init__(self, root):
        self.root = root
        self.src = root / "src"
        self.lines, self.height = read_table(root)
        for program, layer in PROGRAMS.items():
            if layer not in self.height:
                raise Problem(f"The program {program} stands on {layer}, which {TABLE} does not name.")
        self.bad = []
        self.unknown = set()

    def unit_of(self, path):
        """The layer or program a path of src/ belongs to, or None outside them."""
        parts = path.relative_to(self.src).parts
        if parts[0] == "talvo":
            return parts[1] if len(parts) > 2 else None
        return parts[0] if parts[0] in PROGRAMS else None

    def may_include(self, mine, theirs):
        if mine == theirs:
            return True
        if theirs in PROGRAMS:
            return False
        top = PROGRAMS.get(mine, mine)
        return theirs == top or self.height[theirs] < self.height[top]

    def target(self, f, quote, target):
        """The unit an include reaches (None when it is outside src: a library's header; "outside"
        when it climbs out of src) and the header's path below src."""
        if quote and (target.startswith(".") or (f.parent / target).is_file()):
            # Found beside the including file, as the compiler looks first; ".." is followed by
            # name, so that an include of a file not yet written is judged too.
            beside = pathlib.Path(os.path.normpath(f.parent / target))
            if not beside.is_relative_to(self.src):
                return "outside", None
            return self.unit_of(beside), beside.relative_to(self.src).as_posix()
        first = target.split("/")[0]
        if first == "talvo" and "/" in target:
            return target.split("/")[1], target
        return (first if first in PROGRAMS else None), target

    def check_file(self, f, mine):
        where = f.relative_to(self.root)
        for n, line in enumerate(f.read_text(encoding="utf-8").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quote, target = m.group(1) == '"', m.group(2)
            if mine not in QT and re.match(r"Q|qt", target):
                self.bad.append(f"{where}:{n}: {mine} is plain C++ but includes Qt ({target})")
            theirs, path = self.target(f, quote, target)
            if theirs is None:
                continue
            if path in STORE_ONLY and mine != "store":
                self.bad.append(f"{where}:{n}: {mine} includes {target}, which only store includes")
            elif theirs == "outside":
                self.bad.append(f"{where}:{n}: the include {target} reaches outside src/")
            elif theirs not in self.height and theirs not in PROGRAMS:
                self.bad.append(f"{where}:{n}: the include {target} names {theirs}, which is no layer of {TABLE}")
            elif not self.may_include(mine, theirs):
                self.bad.append(f"{where}:{n}: {mine} includes {target} of {theirs}, which is not below it")

    def run(self):
        talvo = self.src / "talvo"
        files = sorted(p for p in self.src.rglob("*") if p.suffix in SOURCE)
        for f in files:
            rel = f.relative_to(self.src).parts
            if rel[0] == "talvo" and len(rel) == 2:
                self.bad.append(f"{f.relative_to(self.root)}: lies outside the layer folders of src/talvo")
                continue
            mine = self.unit_of(f)
            if mine is None:
                continue
            if rel[0] == "talvo" and mine not in self.height:
                if mine not in self.unknown:
                    self.unknown.add(mine)
                    self.bad.append(f"src/talvo/{mine} is a folder that {TABLE} does not name: "
                                    f"give it a line (or a place on one) in the table")
                continue
            self.check_file(f, mine)
        for name in sorted(set(self.height) - {p.name for p in talvo.iterdir() if p.is_dir()}):
            self.bad.append(f"{TABLE} names {name}, but src/talvo/{name} does not exist")
        block = "```\n" + "\n".join(" ".join(names) for names in self.lines) + "\n```"
        for doc in QUOTED_BY:
            path = self.root / doc
            if not path.is_file() or block not in path.read_text(encoding="utf-8"):
                self.bad.append(f"{doc} does not quote the layer table: copy the lines of {TABLE} "
                                f"(without its comments) into a ``` block there")
        return self.bad


def main(argv):
    root = pathlib.Path(argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    try:
        bad = Checker(root).run()
    except Problem as e:
        print(e)
        return 1
    print("\n".join(bad) if bad else "no include runs against the layers")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
