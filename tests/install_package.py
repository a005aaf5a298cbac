#!/usr/bin/env python3
"""Installs the build into a temporary prefix as a user would and checks the tree it gets.

    install_package.py default  BUILD WORK          # the system package's layout
    install_package.py portable BUILD WORK          # the default layout plus the portable bundle
    install_package.py update   BUILD WORK PREFIX   # the portable tree in PREFIX updates itself on a
                                                    # machine without the system's copies of its libraries

Everything goes under folder names such as Japanese desktops give their downloads and their users:
Japanese, with a space.
"""
import ctypes
import hashlib
import http.server
import io
import json
import os
import re
import shutil
import sqlite3
import ssl
import struct
import subprocess
import sys
import sysconfig
import threading
import time
import zipfile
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


def refused_into_empty(build, work):
    """The bundle goes only on top of the default install; refused, it leaves nothing behind."""
    empty = work / "empty"
    empty.mkdir()
    cmd = ["cmake", "--install", str(build), "--prefix", str(empty), "--component", "portable"]
    done = subprocess.run(cmd, capture_output=True, text=True)
    check(done.returncode != 0, "the portable component installed into an empty prefix")
    left = sorted(str(p.relative_to(empty)) for p in empty.rglob("*"))
    check(not left, f"the refused portable install left {left}")


# ---- The portable update without the system's libraries ------------------------------------------

NEW_VERSION = "9.0.0"
MISSING_LIBRARY = "libtalvo-missing.so.1"
HIDDEN_NAMESPACE = "TALVO_TEST_HIDDEN_LIBRARIES"
SKIP = 77
MS_BIND = 4096


def system_library_dirs():
    multiarch = sysconfig.get_config_var("MULTIARCH") or ""
    return [Path(d) for d in (f"/usr/lib/{multiarch}", f"/lib/{multiarch}", "/usr/lib", "/lib") if d]


def ldd(path):
    """The libraries a shared object loads, as name -> path."""
    out = subprocess.run(["ldd", str(path)], capture_output=True, text=True).stdout
    return {m.group(1): os.path.normpath(m.group(2))
            for m in re.finditer(r"^\s*(\S+) => (/.*?) \(0x[0-9a-f]+\)$", out, re.MULTILINE)}


def hide_system_copies(prefix, work):
    """Lays an empty file over every system copy of a library or Qt plugin the bundle carries, except
    those that the libraries left to the machine (fontconfig, X11 …) load themselves: a machine that has
    those has their dependencies too."""
    bundle = prefix / "lib" / "talvo"
    loaded = {**ldd(prefix / "bin" / "talvo")}
    for plugin in (bundle / "plugins").rglob("*.so"):
        loaded.update(ldd(plugin))
    kept = set()
    for name, path in loaded.items():
        if not path.startswith(str(bundle) + "/"):
            kept |= {name, *ldd(path)}
    empty = work / "hidden.so"
    empty.write_bytes(b"")
    targets = set()
    for library in bundle.glob("*.so*"):
        for folder in system_library_dirs():
            if library.name not in kept and (folder / library.name).exists():
                targets.add(os.path.realpath(folder / library.name))
    for plugin in (bundle / "plugins").rglob("*.so"):
        for folder in system_library_dirs():
            system = folder / "qt6" / "plugins" / plugin.relative_to(bundle / "plugins")
            if system.exists():
                targets.add(os.path.realpath(system))
    # Through the C library: the mount program itself loads some of them.
    libc = ctypes.CDLL(None, use_errno=True)
    for target in sorted(targets):
        if libc.mount(str(empty).encode(), target.encode(), None, MS_BIND, None) != 0:
            sys.exit(f"cannot hide {target}: {os.strerror(ctypes.get_errno())}")
    return targets


def serve_update(work):
    """An https update service on the loopback offering `archive` as NEW_VERSION; returns its address."""
    cert, key = work / "cert.pem", work / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(key), "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    files = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = files.get(self.path.split("?")[0])
            self.send_response(200 if body is not None else 404)
            self.send_header("Content-Length", str(len(body or b"")))
            self.end_headers()
            self.wfile.write(body or b"")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"https://127.0.0.1:{server.server_address[1]}"

    def offer(executable):
        data = io.BytesIO()
        with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr(f"talvo-{NEW_VERSION}/bin/talvo", executable)
        files["/talvo.zip"] = data.getvalue()
        files["/update.php"] = json.dumps({"ok": True, "version": NEW_VERSION, "url": base + "/talvo.zip",
                                           "sha256": hashlib.sha256(data.getvalue()).hexdigest()}).encode()

    return base + "/update.php", cert, offer


def processes_running(executable):
    """The ids of the processes that run this file now, and the libraries each has mapped."""
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if os.readlink(entry / "exe") == str(executable):
                found[int(entry.name)] = (entry / "maps").read_text()
        except OSError:
            pass
    return found


def wait_for(condition, seconds=60):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def old_version_tree(name, prefix, work, probe):
    """A copy of the installed tree with the probe, on the bundle's libraries, as its old version."""
    case = work / name
    tree = case / "tree"
    case.mkdir()
    if subprocess.run(["cp", "-al", str(prefix), str(tree)]).returncode != 0:
        shutil.copytree(prefix, tree, symlinks=True)
    target = tree / "bin" / "talvo"
    target.unlink()
    shutil.copyfile(probe, target)
    subprocess.run(["patchelf", "--set-rpath", "$ORIGIN/../lib/talvo", str(target)], check=True)
    target.chmod(0o755)


def update_case(name, work, offer, new_executable, env, expect):
    """Plays one update from the old version (the probe, in the tree's place of bin/talvo)."""
    case = work / name
    tree = case / "tree"
    target = tree / "bin" / "talvo"
    old_bytes = target.read_bytes()
    offer(new_executable)
    log = case / "log"
    case_env = {**env, "TALVO_PROBE_DIR": str(case), "HOME": str(case / "home"), "TMPDIR": str(case / "tmp")}
    (case / "home").mkdir()
    (case / "tmp").mkdir()
    lines = lambda: log.read_text().splitlines() if log.exists() else []
    old = subprocess.Popen([str(target)], env=case_env, start_new_session=True)
    qt = str(tree / "lib" / "talvo" / "libQt6Core.so.6")
    try:
        if expect == "new":
            # The new version's window is up: it runs from bin/talvo with the bundle's Qt, and stays.
            check(wait_for(lambda: any(qt in maps for maps in processes_running(target).values())),
                  f"{name}: the new version does not run; log {lines()}")
            time.sleep(2)
            running = processes_running(target)
            check(len(running) == 1 and qt in next(iter(running.values()), ""),
                  f"{name}: not running from bin/talvo with the bundle's Qt after 2 s: {sorted(running)}")
            check(target.read_bytes() == new_executable, f"{name}: bin/talvo is not the new version")
            check(old.wait(timeout=30) == 0, f"{name}: the old version did not close")
        elif expect == "old kept":
            # The update is refused and the old version stays open, unchanged.
            check(wait_for(lambda: any(l.startswith("update refused") for l in lines())), f"{name}: log {lines()}")
            time.sleep(1)
            check(old.poll() is None, f"{name}: the old version closed")
            check(target.read_bytes() == old_bytes, f"{name}: bin/talvo changed")
        else:  # old again
            # The new version ended at its start: the old one is back in bin/talvo and running again.
            check(wait_for(lambda: lines().count("start old") == 2), f"{name}: the old version did not come back; "
                  f"log {lines()}")
            check(processes_running(target), f"{name}: nothing runs from bin/talvo")
            check(target.read_bytes() == old_bytes, f"{name}: bin/talvo is not the old version")
        check(wait_for(lambda: not [p for p in (tree / "bin").iterdir() if p.name.startswith(".")], 30),
              f"{name}: left in bin/: {sorted(p.name for p in (tree / 'bin').iterdir())}")
    finally:
        (case / "quit").write_text("quit")
        for pid in processes_running(target):
            os.kill(pid, 15)
        if old.poll() is None:
            old.kill()
        old.wait()


def check_update(build, work, prefix):
    # Everything that needs the system's OpenSSL is made before it is hidden.
    url, cert, offer = serve_update(work)
    env = clean_env(work)
    env.update({"TALVO_UPDATE_URL": url, "TALVO_PROBE_UPDATE_CA": str(cert)})
    probe = build / "tests" / "update_probe_old"
    new = (prefix / "bin" / "talvo").read_bytes()
    unloadable = work / "unloadable"
    unloadable.write_bytes(new)
    subprocess.run(["patchelf", "--add-needed", MISSING_LIBRARY, str(unloadable)], check=True)
    cases = [("runs", new, env, "new"), ("cannot_load", unloadable.read_bytes(), env, "old kept"),
             ("ends_at_start", new, {**env, "QT_QPA_PLATFORM": "none"}, "old again")]
    for name, *_ in cases:
        old_version_tree(name, prefix, work, probe)

    hidden = hide_system_copies(prefix, work)
    for library in ("libQt6Core", "libpython3.11", "libcurl", "libssl", "libicuuc"):
        check(any(library in h for h in hidden), f"no system copy of {library} hidden: {sorted(hidden)}")
    # A program linked against the system's Qt no longer loads.
    system_build = subprocess.run([str(build / "src" / "talvo"), "-h"], capture_output=True)
    check(system_build.returncode == 127, f"the system's Qt is still found ({system_build.returncode})")

    for name, new_executable, case_env, expect in cases:
        update_case(name, work, offer, new_executable, case_env, expect)


def in_hidden_namespace(argv):
    """Runs this script again in a mount namespace of its own, where it may hide libraries."""
    for unshare in (["unshare", "--mount", "--propagation", "private"],
                    ["unshare", "--map-root-user", "--mount", "--propagation", "private"]):
        if subprocess.run(unshare + ["mount", "--bind", "/dev/null", "/dev/null"], capture_output=True).returncode == 0:
            done = subprocess.run(unshare + [sys.executable] + argv, env={**os.environ, HIDDEN_NAMESPACE: "1"})
            sys.exit(done.returncode)
    print("skipped: no mount namespace of our own to hide the system's libraries in")
    sys.exit(SKIP)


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


def main(mode, build, work, prefix=None):
    build, work = Path(build), Path(work)
    if mode == "update":
        if os.environ.get(HIDDEN_NAMESPACE) != "1":
            in_hidden_namespace(sys.argv)
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        check_update(build, work, Path(prefix))
        if failures:
            sys.exit("\n".join(failures))
        return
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
        refused_into_empty(build, work)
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
    if not (len(sys.argv) == 4 and sys.argv[1] in ("default", "portable")
            or len(sys.argv) == 5 and sys.argv[1] == "update"):
        sys.exit(__doc__)
    main(*sys.argv[1:])
