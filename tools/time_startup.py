#!/usr/bin/env python3
"""Times Talvo from process start to the first paint of its main window, on an
office-sized database (1,000 service users, 300 helpers, 15 plan rows each and a
year of records), under Xvfb.

    python3 tools/time_startup.py [--talvo build/src/talvo] [--runs 7]

The first paint is the moment the banner's navy shows on the screen.
"""
import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import talvo_x11 as x11  # noqa: E402


def first_paint_ms(talvo, db, screen):
    proc = None
    t0 = time.monotonic()
    try:
        proc = x11.start(talvo, db)
        x11.wait_for(lambda: screen.pixel(10, 10) == x11.NAVY, interval=0.001)
        return (time.monotonic() - t0) * 1000.0
    finally:
        if proc:
            x11.stop(proc)
        # The screen is free again once the window has gone.
        x11.wait_for(lambda: screen.pixel(10, 10) != x11.NAVY, interval=0.01)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--talvo", type=Path, default=x11.default_talvo())
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    x11.rerun_under_xvfb([str(Path(__file__).resolve())] + sys.argv[1:])

    with tempfile.TemporaryDirectory(prefix="talvo-time-") as tmp:
        db = Path(tmp) / "office.db"
        x11.create_database(args.talvo, db)
        helpers, users = x11.office()
        t = time.monotonic()
        records = x11.fill(db, helpers, users, plans_per_user=15, record_months=12)
        print(f"office database: {len(users)} users, {len(helpers)} helpers, {len(users) * 15} plan rows, "
              f"{records} records ({time.monotonic() - t:.1f} s to build)")
        screen = x11.Screen()
        times = [first_paint_ms(args.talvo, db, screen) for _ in range(args.runs)]
    print("start to first paint (ms): " + ", ".join(f"{v:.0f}" for v in times))
    print(f"median {statistics.median(times):.0f} ms, max {max(times):.0f} ms")


if __name__ == "__main__":
    main()
