#!/usr/bin/env python3
"""Times Talvo from process start to the first paint of its main window, on an
office-sized database (1,000 service users, 300 helpers, 15 plan rows each and a
year of records), under Xvfb.

    python3 tools/time_startup.py [--talvo build/src/talvo] [--runs 7] [--plugins build/plugins] [--both]

The first paint is the moment the banner's navy shows on the screen. Each run gets a
plugin folder of its own (APPDATA points into the temporary folder): empty, or holding
the packages of --plugins. With --both, runs with and without the plugins alternate,
so that both medians come from the same minutes of a shared machine.
"""
import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import talvo_x11 as x11  # noqa: E402


def first_paint_ms(talvo, db, screen, env):
    proc = None
    t0 = time.monotonic()
    corner = None

    def banner_painted():
        # The banner's corner inside the window, wherever the window manager (or Wine) put it.
        nonlocal corner
        window = x11.find_window()
        if window:
            corner = (window[0] + 10, window[1] + 10)
            return screen.pixel(*corner) == x11.NAVY
        return False

    try:
        proc = x11.start(talvo, db, env)
        x11.wait_for(banner_painted, interval=0.001)
        return (time.monotonic() - t0) * 1000.0
    finally:
        if proc:
            x11.stop(proc)
        # The screen is free again once the window has gone.
        x11.wait_for(lambda: not x11.find_window(), interval=0.01)


def app_data(root, packages):
    """An APPDATA folder whose plugin folder holds exactly these packages."""
    plugins = root / "Talvo" / "plugins"
    plugins.mkdir(parents=True)
    for p in packages:
        shutil.copy(p, plugins / p.name)
    return dict(os.environ, APPDATA=str(root))


def report(label, times):
    print(f"{label} start to first paint (ms): " + ", ".join(f"{v:.0f}" for v in times))
    print(f"{label} median {statistics.median(times):.0f} ms, max {max(times):.0f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--talvo", type=Path, default=x11.default_talvo())
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--plugins", type=Path, help="folder whose .talvoplugin files are installed for the runs")
    parser.add_argument("--both", action="store_true", help="alternate runs with and without the plugins")
    parser.add_argument("--beside", type=Path, help="another build (Talvo.exe runs under Wine) timed in turn, without plugins")
    args = parser.parse_args()
    x11.rerun_under_xvfb([str(Path(__file__).resolve())] + sys.argv[1:])
    packages = sorted(args.plugins.glob("*.talvoplugin")) if args.plugins else []
    if args.plugins and not packages:
        raise SystemExit(f"no .talvoplugin file in {args.plugins}")

    with tempfile.TemporaryDirectory(prefix="talvo-time-") as tmp:
        tmp = Path(tmp)
        db = tmp / "office.db"
        bare = app_data(tmp / "bare", [])
        with_plugins = app_data(tmp / "plugins", packages)
        x11.create_database(args.talvo, db, bare)
        helpers, users = x11.office()
        t = time.monotonic()
        records = x11.fill(db, helpers, users, plans_per_user=15, record_months=12)
        print(f"office database: {len(users)} users, {len(helpers)} helpers, {len(users) * 15} plan rows, "
              f"{records} records ({time.monotonic() - t:.1f} s to build)")
        print("plugins: " + (", ".join(p.name for p in packages) or "none"))
        screen = x11.Screen()
        runs = {"with plugins": [], "without plugins": [], f"{args.beside}": []}
        for _ in range(args.runs):
            if args.beside:
                runs[f"{args.beside}"].append(first_paint_ms(args.beside, db, screen, bare))
            if packages:
                runs["with plugins"].append(first_paint_ms(args.talvo, db, screen, with_plugins))
            if args.both or not packages:
                runs["without plugins"].append(first_paint_ms(args.talvo, db, screen, bare))
    for label, times in runs.items():
        if times:
            report(label, times)


if __name__ == "__main__":
    main()
