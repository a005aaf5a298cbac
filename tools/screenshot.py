#!/usr/bin/env python3
"""Starts Talvo under Xvfb on a small demo database and saves a PNG of its main window.

    python3 tools/screenshot.py [--talvo build/src/talvo] [--out tools/screenshots/main_menu.png]

Needs xvfb-run and xwininfo (x11-utils); the fonts are those of the machine (fonts-noto-cjk).
"""
import argparse
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import talvo_x11 as x11  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--talvo", type=Path, default=x11.default_talvo())
    parser.add_argument("--out", type=Path, default=x11.REPO / "tools" / "screenshots" / "main_menu.png")
    args = parser.parse_args()
    x11.rerun_under_xvfb([str(Path(__file__).resolve())] + sys.argv[1:])

    with tempfile.TemporaryDirectory(prefix="talvo-shot-") as tmp:
        db = Path(tmp) / "demo.db"
        x11.create_database(args.talvo, db)
        x11.fill(db, x11.HELPERS, x11.USERS, plans_per_user=6, record_months=2)
        proc = x11.start(args.talvo, db)
        try:
            left, top, width, height = x11.wait_for(x11.find_window, interval=0.05)
            # Let the first paint finish; under Wine the window's parts arrive later.
            time.sleep(4.0 if str(args.talvo).lower().endswith(".exe") else 1.0)
            rows = x11.Screen().grab(left, top, width, height)
        finally:
            x11.stop(proc)
    args.out.parent.mkdir(parents=True, exist_ok=True)
    x11.write_png(args.out, rows, width)
    print(f"{args.out}: {width}x{height}")


if __name__ == "__main__":
    main()
