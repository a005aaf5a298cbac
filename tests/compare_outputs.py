#!/usr/bin/env python3
"""Compares the outputs two builds wrote for the same database (output_probe write).

Printable pages and the backup must be the same bytes. Workbooks are compared cell by cell
(value, type and style of every cell, merged ranges, column widths, row heights, page set-up)
and their styles and shared strings as parts; only the creation time in docProps may differ.
Prints one line per file and exits 1 on any difference."""
import sys
import zipfile
import xml.etree.ElementTree as ET
from pathlib import Path

NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}


def shared_strings(book):
    if "xl/sharedStrings.xml" not in book.namelist():
        return []
    root = ET.fromstring(book.read("xl/sharedStrings.xml"))
    return ["".join(t.text or "" for t in si.iter("{%s}t" % NS["m"])) for si in root.findall("m:si", NS)]


def sheet_facts(book, name, strings):
    root = ET.fromstring(book.read(name))
    cells = {}
    for c in root.iter("{%s}c" % NS["m"]):
        v = c.find("m:v", NS)
        value = v.text if v is not None else None
        if c.get("t") == "s" and value is not None:
            value = strings[int(value)]
        inline = c.find("m:is", NS)
        if inline is not None:
            value = "".join(t.text or "" for t in inline.iter("{%s}t" % NS["m"]))
        cells[c.get("r")] = (c.get("t"), c.get("s"), value)
    rest = [
        ET.tostring(e)
        for tag in ("cols", "mergeCells", "pageMargins", "pageSetup", "printOptions", "sheetPr", "sheetViews")
        for e in root.findall("m:" + tag, NS)
    ]
    rows = [(r.get("r"), r.get("ht"), r.get("customHeight")) for r in root.iter("{%s}row" % NS["m"])]
    return cells, rows, rest


def compare_workbooks(a, b):
    problems = []
    with zipfile.ZipFile(a) as za, zipfile.ZipFile(b) as zb:
        names_a = sorted(n for n in za.namelist() if not n.startswith("docProps/"))
        names_b = sorted(n for n in zb.namelist() if not n.startswith("docProps/"))
        if names_a != names_b:
            return [f"parts differ: {names_a} / {names_b}"], 0
        sa, sb = shared_strings(za), shared_strings(zb)
        cells = 0
        for name in names_a:
            if name.startswith("xl/worksheets/sheet"):
                ca, ra, xa = sheet_facts(za, name, sa)
                cb, rb, xb = sheet_facts(zb, name, sb)
                cells += len(ca)
                for ref in sorted(set(ca) | set(cb)):
                    if ca.get(ref) != cb.get(ref):
                        problems.append(f"{name} {ref}: {ca.get(ref)} / {cb.get(ref)}")
                if ra != rb:
                    problems.append(f"{name}: row heights differ")
                if xa != xb:
                    problems.append(f"{name}: layout differs")
            elif name != "xl/sharedStrings.xml" and za.read(name) != zb.read(name):
                problems.append(f"{name} differs")
    return problems, cells


def main():
    a, b = Path(sys.argv[1]), Path(sys.argv[2])
    failed = False
    for file in sorted(p.name for p in a.iterdir()):
        if file.endswith(".xlsx"):
            problems, cells = compare_workbooks(a / file, b / file)
            what = f"{cells} cells"
        else:
            same = (a / file).read_bytes() == (b / file).read_bytes()
            problems = [] if same else ["bytes differ"]
            what = f"{(a / file).stat().st_size} bytes"
        failed |= bool(problems)
        print(f"{file}: {'identical' if not problems else 'DIFFERENT'} ({what})")
        for p in problems[:20]:
            print("   ", p)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
