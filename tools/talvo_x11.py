"""Helpers for the screenshot and start-up timing scripts: run Talvo on an X
display (Xvfb), read the screen through libX11, write PNG files, and fill demo
databases. Standard library only (ctypes for libX11).
"""
import ctypes
import ctypes.util
import datetime
import os
import random
import signal
import sqlite3
import struct
import subprocess
import sys
import time
import zlib
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
TITLE = "Talvo\u3000介護シフト管理"
NAVY = (0x1F, 0x29, 0x37)


def default_talvo():
    for build in ("build", "build-ui"):
        exe = REPO / build / "src" / "talvo"
        if exe.exists():
            return exe
    return REPO / "build" / "src" / "talvo"


def rerun_under_xvfb(argv, screen="1680x1050x24"):
    """Runs this script again inside xvfb-run unless it already has a display."""
    if os.environ.get("TALVO_INNER_XVFB"):
        return False
    env = dict(os.environ, TALVO_INNER_XVFB="1")
    cmd = ["xvfb-run", "-a", "-s", f"-screen 0 {screen}", sys.executable] + argv
    sys.exit(subprocess.call(cmd, env=env))


# ---- The screen ------------------------------------------------------------------------

class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


class Screen:
    ZPIXMAP = 2

    def __init__(self):
        self.x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(_XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                     ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.display = self.x.XOpenDisplay(None)
        if not self.display:
            raise SystemExit("no X display")
        self.root = self.x.XDefaultRootWindow(self.display)

    def grab(self, left, top, width, height):
        """RGB rows of a screen rectangle (24/32-bit TrueColor, as Xvfb gives)."""
        img = self.x.XGetImage(self.display, self.root, left, top, width, height, 0xFFFFFFFF, self.ZPIXMAP)
        if not img:
            raise RuntimeError("XGetImage failed")
        im = img.contents
        if im.bits_per_pixel != 32:
            raise RuntimeError(f"unexpected {im.bits_per_pixel} bits per pixel")
        data = ctypes.string_at(im.data, im.bytes_per_line * height)
        rows = []
        for y in range(height):
            line = data[y * im.bytes_per_line:y * im.bytes_per_line + width * 4]
            rgb = bytearray(width * 3)
            rgb[0::3] = line[2::4]
            rgb[1::3] = line[1::4]
            rgb[2::3] = line[0::4]
            rows.append(bytes(rgb))
        self.x.XFree(im.data)
        self.x.XFree(img)
        return rows

    def pixel(self, x, y):
        row = self.grab(x, y, 1, 1)[0]
        return tuple(row[:3])


def find_window(title=TITLE):
    """(x, y, width, height) of the top-level window with this title, or None."""
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if f'"{title}"' in line:
            geometry = line.split(")")[-1].split()
            size, _, _ = geometry[0].partition("+")
            w, h = (int(v) for v in size.split("x"))
            ax, ay = (int(v) for v in geometry[1].lstrip("+").split("+"))
            if w > 1 and h > 1:
                return ax, ay, w, h
    return None


def write_png(path, rows, width):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, len(rows), 8, 2, 0, 0, 0))
                           + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


# ---- The program -------------------------------------------------------------------------

def windows_prefix():
    """The cross-built libraries of the Windows build (built once, then found at once)."""
    if not os.environ.get("TALVO_WIN_PREFIX"):
        out = subprocess.run([str(REPO / "scripts" / "windows" / "build-deps")], capture_output=True, text=True,
                             check=True)
        os.environ["TALVO_WIN_PREFIX"] = out.stdout.strip().splitlines()[-1]
    end_earlier_wine_server()
    return os.environ["TALVO_WIN_PREFIX"]


_wine_server_ended = False


def end_earlier_wine_server():
    """A Wine server kept from an earlier run draws on that run's virtual display: ended once, first."""
    global _wine_server_ended
    if _wine_server_ended:
        return
    _wine_server_ended = True
    cache = os.environ.get("TALVO_WIN_CACHE") or str(
        Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "talvo-windows")
    env = dict(os.environ, WINEPREFIX=os.environ.get("WINEPREFIX") or str(Path(cache) / "wine"))
    subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def command(talvo, db):
    """The command line that opens `db`: Talvo.exe of the Windows build runs under Wine."""
    if str(talvo).lower().endswith(".exe"):
        return [str(REPO / "scripts" / "windows" / "wine-run"), windows_prefix(), str(talvo), "--db", f"Z:{db}"]
    return [str(talvo), "--db", str(db)]


def start(talvo, db, env=None):
    """Starts Talvo in a process group of its own, so that it can be ended alone."""
    return subprocess.Popen(command(talvo, db), start_new_session=True, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
    proc.wait(timeout=10)


def wait_for(predicate, timeout=30.0, interval=0.002):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise TimeoutError("Talvo's main window did not appear")


def create_database(talvo, db, env=None):
    """Lets the program itself create (and seed) the database file, then ends it."""
    proc = start(talvo, db, env)
    try:
        wait_for(find_window, interval=0.05)
    finally:
        stop(proc)


# ---- Demo data ----------------------------------------------------------------------------

HELPERS = [("田中　美咲", "タナカ ミサキ"), ("佐藤　健一", "サトウ ケンイチ"), ("鈴木　由美", "スズキ ユミ"),
           ("高橋　直子", "タカハシ ナオコ"), ("伊藤　大輔", "イトウ ダイスケ"), ("渡辺　さくら", "ワタナベ サクラ")]
USERS = [("山田　花子", "ヤマダ ハナコ"), ("中村　一郎", "ナカムラ イチロウ"), ("小林　トメ", "コバヤシ トメ"),
         ("加藤　清", "カトウ キヨシ"), ("吉田　ハル", "ヨシダ ハル"), ("山本　正男", "ヤマモト マサオ"),
         ("松本　キヨ", "マツモト キヨ"), ("井上　茂", "イノウエ シゲル")]
DAYS = ["月", "火", "水", "木", "金", "土", "日"]
PLAN_SQL = ("INSERT INTO plans (user_code, user_name, seq, week_no, day_name, service_type, start, \"end\","
            " helper_name, helper_code) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
RECORD_SQL = ("INSERT INTO records (\"key\", date, user_code, type_no, start, \"end\", helper_code, service_type,"
              " user_name, helper_name, note) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '')")


def _people(conn, table, people, code_of):
    conn.executemany(f"INSERT INTO {table} (id, code, name, kana) VALUES (?, ?, ?, ?)",
                     [(i + 1, code_of(i + 1), n, k) for i, (n, k) in enumerate(people)])


def _hhmm(minutes):
    return f"{minutes // 60:02d}:{minutes % 60:02d}"


def fill(db, helpers, users, plans_per_user, record_months, seed=7):
    """People, plans and records written straight into a database the program made.
    Records start in the current month so that the start-up guide shows every step done."""
    rng = random.Random(seed)
    conn = sqlite3.connect(db)
    code = lambda n: f"{n:04d}"
    _people(conn, "helpers", helpers, code)
    _people(conn, "users", users, code)
    types = [r[0] for r in conn.execute("SELECT name FROM service_types ORDER BY id")]
    plans = []
    for u, (uname, _) in enumerate(users, start=1):
        for s in range(plans_per_user):
            h = rng.randrange(len(helpers)) + 1
            start_min = 7 * 60 + rng.randrange(22) * 30
            plans.append((code(u), uname, s + 1, s % 5 + 1, DAYS[(u + 2 * s) % 7], rng.choice(types[:8]),
                          _hhmm(start_min), _hhmm(start_min + 60), helpers[h - 1][0], code(h)))
    conn.executemany(PLAN_SQL, plans)
    today = datetime.date.today()
    records = []
    for m in range(record_months):
        year, month = today.year + (today.month - 1 + m) // 12, (today.month - 1 + m) % 12 + 1
        for p in plans:
            day = min(28, (p[3] - 1) * 7 + DAYS.index(p[4]) + 1)
            date = datetime.date(year, month, day)
            ymd = date.strftime("%Y%m%d")
            type_no = str(types.index(p[5]) + 1)
            records.append((ymd + p[0] + type_no + p[6] + p[7] + p[9], date.isoformat(), p[0], type_no, p[6], p[7],
                            p[9], p[5], p[1], p[8]))
    conn.executemany(RECORD_SQL, records)
    conn.commit()
    conn.close()
    return len(records)


def office(n_helpers=300, n_users=1000):
    """Names for an office-sized database."""
    helpers = [(f"ヘルパー{i}", f"ヘルパー {i}") for i in range(1, n_helpers + 1)]
    users = [(f"利用者{i}", f"リヨウシャ {i}") for i in range(1, n_users + 1)]
    return helpers, users
