#!/usr/bin/env python3
"""Installs the build into a temporary prefix as a user would and checks the tree it gets.

    install_package.py default  BUILD WORK   # the system package's layout
    install_package.py portable BUILD WORK   # the default layout plus the portable bundle

Everything goes under folder names such as Japanese desktops give their downloads and their users:
Japanese, with a space.
"""
import json
import os
import re
import shutil
import sqlite3
import struct
import subprocess
import sys
import time
from contextlib import closing
from pathlib import Path

BUNDLED_PYTHON = "python3.11"
# The table the shipped plugin creates in its register().
PLUGIN_TABLE = "plugin_service_hours_limits"
# Parts of the standard library a plugin never uses and the bundle leaves out.
LEFT_OUT = {"test", "idlelib", "tkinter", "ensurepip", "__pycache__"}

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def install(build, prefix, component=None):
    cmd = ["cmake", "--install", str(build), "--prefix", str(prefix)]
    if component:
        cmd += ["--component", component]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed:\n{done.stdout}\n{done.stderr}")


def clean_env(work):
    """What a user's session would give: no library or Python paths of the build machine."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("LD_", "PYTHON", "QT_")) and k not in ("APPDATA",)}
    env["HOME"] = str(work / "ホーム 花子")
    env["QT_QPA_PLATFORM"] = "offscreen"
    env["TMPDIR"] = str(work / "一時 フォルダ")  # the self-test's work folders stay inside WORK
    for folder in ("HOME", "TMPDIR"):
        Path(env[folder]).mkdir(exist_ok=True)
    return env


def desktop_entry(path):
    entry, section = {}, None
    for line in path.read_text(encoding="utf-8").splitlines():
        if line.startswith("["):
            section = line.strip("[]")
        elif "=" in line and section == "Desktop Entry":
            key, value = line.split("=", 1)
            entry[key] = value
    return entry


def png_size(path):
    data = path.read_bytes()[:24]
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", data[16:24])


def runpath(binary):
    out = subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True, check=True).stdout
    found = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]", out)
    return found.group(1) if found else None


def check_default(prefix):
    check((prefix / "bin" / "talvo").is_file() and os.access(prefix / "bin" / "talvo", os.X_OK),
          "bin/talvo missing or not executable")
    share = prefix / "share" / "talvo"
    for shipped in ("talvo.ico", "talvo/holidays.csv", "python/openpyxl/__init__.py", "python/et_xmlfile/__init__.py",
                    "translations/qtbase_ja.qm"):
        check((share / shipped).is_file(), f"share/talvo/{shipped} missing")
    check(list((share / "plugins").glob("*.talvoplugin")), "no plugin package in share/talvo/plugins")

    entry_path = prefix / "share" / "applications" / "talvo.desktop"
    if check(entry_path.is_file(), "share/applications/talvo.desktop missing"):
        entry = desktop_entry(entry_path)
        check(entry.get("Type") == "Application", f"desktop entry type: {entry.get('Type')}")
        check(entry.get("Name[ja]") == "Talvo 介護シフト管理", f"desktop entry Japanese name: {entry.get('Name[ja]')}")
        check(entry.get("Exec", "").split(" ")[0] == "talvo", f"desktop entry runs {entry.get('Exec')}")
        check("Office" in entry.get("Categories", "").split(";"), f"desktop entry categories: {entry.get('Categories')}")
        icon = entry.get("Icon")
        check(icon == "talvo", f"desktop entry icon: {icon}")
    sizes = {}
    for png in (prefix / "share" / "icons" / "hicolor").glob("*/apps/talvo.png"):
        sizes[png.parent.parent.name] = png_size(png)
    check({"16x16", "32x32", "48x48", "256x256"} <= sizes.keys(), f"icon theme sizes: {sorted(sizes)}")
    for folder, size in sizes.items():
        check(size is not None and f"{size[0]}x{size[1]}" == folder, f"icon in {folder} is {size}")


def check_without_bundle(prefix):
    check(not (prefix / "lib").exists(), "the default install carries lib/")
    for name in ("talvo.portable", "qt.conf"):
        check(not (prefix / "bin" / name).exists(), f"the default install carries bin/{name}")
    check(runpath(prefix / "bin" / "talvo") is None, f"default bin/talvo has a runpath {runpath(prefix / 'bin' / 'talvo')}")


def check_bundle(prefix):
    bundle = prefix / "lib" / "talvo"
    check((prefix / "bin" / "talvo.portable").is_file(), "bin/talvo.portable missing")
    check((prefix / "bin" / "qt.conf").is_file(), "bin/qt.conf missing")
    check(runpath(prefix / "bin" / "talvo") == "$ORIGIN/../lib/talvo", f"runpath {runpath(prefix / 'bin' / 'talvo')}")
    for name in ("libpython3.11.so.1.0", "libQt6Core.so.6", "libQt6Widgets.so.6", "libQt6XcbQpa.so.6",
                 "libcrypto.so.3", "libxlsxwriter.so.4", "libzip.so.4", "libqrencode.so.4", "libcurl.so.4",
                 "plugins/platforms/libqxcb.so", "plugins/platforms/libqoffscreen.so",
                 f"{BUNDLED_PYTHON}/os.py", f"{BUNDLED_PYTHON}/encodings/__init__.py"):
        check((bundle / name).is_file(), f"lib/talvo/{name} missing")
    python = bundle / BUNDLED_PYTHON
    check(list((python / "lib-dynload").glob("_ssl.cpython-*.so")), "lib-dynload without _ssl")
    left_in = sorted(str(p.relative_to(python)) for p in python.rglob("*") if p.name in LEFT_OUT)
    check(not left_in, f"the bundled standard library keeps {left_in[:5]}")
    check(not (bundle / "libc.so.6").exists() and not (bundle / "libstdc++.so.6").exists(),
          "the base system's C and C++ libraries are bundled")


def loaded_libraries(binary, env):
    """What the loader would map for the binary, as name -> path (ldd's own method)."""
    out = subprocess.run([str(binary)], env={**env, "LD_TRACE_LOADED_OBJECTS": "1"},
                         capture_output=True, text=True, check=True).stdout
    libraries = {}
    for line in out.splitlines():
        found = re.match(r"\s*(\S+) => (.*?)(?: \(0x[0-9a-f]+\))?$", line)
        if found:
            path = found.group(2)
            libraries[found.group(1)] = path if path == "not found" else os.path.normpath(path)
    return libraries


def check_loader(prefix, env):
    bundle = str(prefix / "lib" / "talvo") + "/"
    libraries = loaded_libraries(prefix / "bin" / "talvo", env)
    check(libraries, "the loader listed no library")
    for name, path in libraries.items():
        check(path != "not found", f"{name} not found")
        if name.startswith(("libpython", "libQt6", "libicu", "libxlsxwriter", "libzip", "libcurl")):
            check(path.startswith(bundle), f"{name} comes from {path}")


def run_selftest(prefix, work, env):
    result = work / "selftest.json"
    done = subprocess.run([str(prefix / "bin" / "talvo"), "--selftest", str(result)], env=env, cwd=work,
                          capture_output=True, text=True, timeout=120)
    check(done.returncode == 0, f"self-test exit {done.returncode}:\n{done.stderr[-3000:]}")
    steps = json.loads(result.read_text(encoding="utf-8")) if result.is_file() else []
    check(len(steps) == 10, f"{len(steps)} self-test results")
    for step in steps:
        check(step.get("ok") is True, f"self-test step {step.get('step')}: {step.get('detail')}")
    if len(steps) == 10:
        check(str(steps[8]["detail"]).endswith("アイコン同梱：True"), f"icon not found: {steps[8]['detail']}")
    return steps[-1]["detail"] if len(steps) == 10 else {}


def has_plugin_table(db):
    try:
        with closing(sqlite3.connect(db.as_uri() + "?mode=ro", uri=True, timeout=1)) as conn:
            return conn.execute("SELECT 1 FROM sqlite_master WHERE name = ?", (PLUGIN_TABLE,)).fetchone() is not None
    except sqlite3.Error:
        return False


def check_plugin_loads(prefix, work, env):
    """The main window of the installed tree loads the plugin shipped with it, which brings in its
    button: the plugin's register() creates its table in the office's database."""
    data = Path(env["HOME"]) / "Talvo"
    (data / "plugins").mkdir(parents=True, exist_ok=True)
    for package in (prefix / "share" / "talvo" / "plugins").glob("*.talvoplugin"):
        shutil.copy(package, data / "plugins")
    db = data / "talvo.db"
    program = subprocess.Popen([str(prefix / "bin" / "talvo")], env=env, cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    registered = False
    try:
        deadline = time.monotonic() + 60
        while not registered and program.poll() is None and time.monotonic() < deadline:
            time.sleep(0.3)
            registered = db.is_file() and has_plugin_table(db)
    finally:
        program.terminate()
        try:
            _, err = program.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            program.kill()
            _, err = program.communicate()
    check(registered, f"the shipped plugin did not load in the main window:\n{err.decode(errors='replace')[-3000:]}")


def main(mode, build, work):
    build, work = Path(build), Path(work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    prefix = work / "ダウンロード" / "タルボ 版"
    env = clean_env(work)
    install(build, prefix)
    check_default(prefix)
    if mode == "default":
        check_without_bundle(prefix)
        # The system package's tree is complete: no step misses a shipped file, and the
        # interpreter is the distribution's.
        modules = run_selftest(prefix, work, env)
        check(modules.get("frozen") is False, f"the default install runs as distributed: {modules}")
    else:
        install(build, prefix, "portable")
        check_bundle(prefix)
        check_loader(prefix, env)
        bundle = str(prefix / "lib" / "talvo")
        modules = run_selftest(prefix, work, env)
        check(modules.get("frozen") is True, f"not frozen: {modules}")
        check(modules.get("bundle_dir") == bundle, f"bundle_dir {modules.get('bundle_dir')}, expected {bundle}")
        check(modules.get("python_dll", "").startswith(bundle + "/"), f"python_dll {modules.get('python_dll')}")
        check(modules.get("modules_from_installed_python") == [],
              f"installed Python's modules: {modules.get('modules_from_installed_python')}")
    check_plugin_loads(prefix, work, env)
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in ("default", "portable"):
        sys.exit(__doc__)
    main(*sys.argv[1:])
