#!/usr/bin/env python3
"""The delivery end to end: scripts/install.sh into a home of the test's own, the installed
program started from Ovek.app/Contents/MacOS with the virtual DNIe in the reader, then
scripts/uninstall.sh.

  install_smoke.py --source <tree> --work <folder> --home-shim <libtokend_test_home_shim.so>
                   --shot <png>

Run it under scripts/with-display.sh and with-virtual-dnie (CTest does). The release build it installs lives in
<work>/build and is kept between runs; the home is made afresh. The programs see the home as
their user's (HOME, and the user database through the home shim), so nothing reaches the real
one. The install step is run once more in a system that is read-only but for the home and the
build folder, and what it made is compared with its manifest; a second install must change
nothing, and the uninstall leave nothing behind."""

import argparse
import base64
import fcntl
import hashlib
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

EXTENSION_ID = "com.velmora.tarnveil.token"
NSS_MODULE = "Ovek DNIe"
NSS_FILES = ("cert9.db", "key4.db", "pkcs11.txt")

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(cmd, env=None, **kw):
    print("$ " + " ".join(cmd), flush=True)
    return subprocess.run(cmd, env=env, text=True, capture_output=True, **kw)


def snapshot(root, skip=()):
    """path -> (kind, size, mtime_ns, digest) for everything under root."""
    out = {}
    if not os.path.exists(root):
        return out
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(rel_folder, d)) not in skip]
        for d in dirs:
            p = os.path.join(folder, d)
            out[p] = ("d",)
        for f in files:
            p = os.path.join(folder, f)
            if os.path.normpath(os.path.relpath(p, root)) in skip:
                continue
            try:
                st = os.lstat(p)
            except FileNotFoundError:
                continue
            if os.path.islink(p):
                out[p] = ("l", os.readlink(p))
            else:
                with open(p, "rb") as fh:
                    digest = hashlib.sha256(fh.read()).hexdigest()
                out[p] = ("f", st.st_size, st.st_mtime_ns, st.st_mode, digest)
    return out


def read_manifest(path):
    """The files and folders the install made, the files of the NSS databases it made among them."""
    files, dirs = [], []
    with open(path) as fh:
        for line in fh:
            kind, _, p = line.rstrip("\n").partition(" ")
            if kind == "f":
                files.append(p)
            elif kind == "d":
                dirs.append(p)
            elif kind == "N":
                files.extend(os.path.join(p, f) for f in NSS_FILES)
    return files, dirs


def nss_databases(path):
    with open(path) as fh:
        return sorted(line[2:].rstrip("\n") for line in fh if line.startswith("n "))


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/status") as fh:
            return next(line.split()[1] for line in fh if line.startswith("PPid:"))
    except (OSError, StopIteration):
        return ""


def stop_leftovers(prefix):
    """Stops what this test's install left running (a failed uninstall), so no run outlives it."""
    for p in os.listdir("/proc"):
        if p.isdigit() and exe_of(p).startswith(prefix + "/"):
            try:
                os.kill(int(p), 15)
            except OSError:
                pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(method, url, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")
    except (urllib.error.URLError, ConnectionError, TimeoutError):
        return 0, None


def wait_for(what, probe, seconds):
    end = time.monotonic() + seconds
    value = None
    while time.monotonic() < end:
        value = probe()
        if value:
            return value
        time.sleep(0.2)
    print(f"gave up waiting for {what}; last: {value!r}", flush=True)
    return value


def tls_login(work, holder_dir, db, env, pinentry_dir):
    """A TLS 1.2 login with the card's authentication key through NSS and the shared database:
    openssl s_server trusts exactly the card's authentication certificate and serves a page."""
    tls = os.path.join(work, "tls")
    shutil.rmtree(tls, ignore_errors=True)
    os.makedirs(tls)
    key, cert, trusted = (os.path.join(tls, n) for n in ("server.key", "server.pem", "auth.pem"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                    "-keyout", key, "-out", cert], capture_output=True, check=True)
    subprocess.run(["openssl", "x509", "-inform", "DER", "-in", os.path.join(holder_dir, "auth.der"), "-out", trusted],
                   capture_output=True, check=True)
    with open(os.path.join(holder_dir, "pin")) as fh:
        pin = fh.read().strip()
    with open(os.path.join(pinentry_dir, "plan"), "w") as fh:
        fh.write(f"pin {pin}\n")
    log = os.path.join(pinentry_dir, "log")
    if os.path.exists(log):
        os.remove(log)
    port = free_port()
    server_log = os.path.join(tls, "server.log")
    with open(server_log, "w") as out:
        server = subprocess.Popen(["openssl", "s_server", "-accept", str(port), "-cert", cert, "-key", key, "-tls1_2",
                                   "-Verify", "1", "-verify_return_error", "-verifyCAfile", trusted, "-partial_chain",
                                   "-no-CAfile", "-no-CApath", "-no-CAstore", "-www"],
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    try:
        wait_for("s_server", lambda: "ACCEPT" in open(server_log).read(), 10)
        print(f"$ tstclnt -h localhost -p {port} -d sql:{db} ...", flush=True)
        client = subprocess.Popen(["tstclnt", "-h", "localhost", "-p", str(port), "-d", "sql:" + db,
                                   "-n", "ANA PRUEBA VIRTUAL:DNIe authentication", "-V", "tls1.2:tls1.2", "-o",
                                   # any text: the token has a protected path, the host asks the PIN
                                   "-w", "card"],
                                  env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        client.stdin.write(b"GET / HTTP/1.0\r\n\r\n")
        client.stdin.close()
        page = b""
        end = time.monotonic() + 60
        # The page is complete at its end tag; the server keeps the connection open after it.
        while b"</HTML>" not in page and time.monotonic() < end:
            chunk = client.stdout.read1(65536)
            if not chunk:
                break
            page += chunk
        client.terminate()
        client.wait(10)
        errors = client.stderr.read().decode(errors="replace")
    finally:
        server.terminate()
        server.wait(10)
    seen = open(server_log).read()
    check(b"HTTP/1.0 200 ok" in page and b"</HTML>" in page,
          "tstclnt loads the page with the card's authentication key: " + repr(page[:200]) + errors[-500:])
    check("AUTENTICACION" in seen and "verify return:1" in seen,
          "the server sees the card's authentication certificate: " + seen[-600:])
    questions = open(log).read().split().count("GETPIN") if os.path.exists(log) else 0
    check(questions == 1, f"the PIN is asked once ({questions})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--home-shim", required=True)
    ap.add_argument("--shot", required=True)
    a = ap.parse_args()

    holder_dir = os.environ.get("VIRTUAL_DNIE_HOLDER")
    if not holder_dir or not os.environ.get("DISPLAY"):
        print("run me under scripts/with-display.sh and with-virtual-dnie", file=sys.stderr)
        return 2
    started = time.monotonic()
    os.makedirs(a.work, exist_ok=True)
    lock = open(os.path.join(a.work, "lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)  # one run per work folder (both presets share it)

    build = os.path.join(a.work, "build")
    home = os.path.join(a.work, "home")
    runtime = os.path.join(a.work, "run")
    for d in (home, runtime):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d, mode=0o700)
    prefix = os.path.join(home, ".local")
    bundle = os.path.join(prefix, "lib", "Ovek.app")
    program = os.path.join(bundle, "Contents", "MacOS", "tarnveil-desktop")
    appex = os.path.join(bundle, "Contents", "PlugIns", "TarnveilToken.appex")
    pluginkit = os.path.join(prefix, "bin", "pluginkit")
    module = os.path.join(prefix, "lib", "pkcs11", "libtarnveil-pkcs11.so")
    module_file = os.path.join(home, ".config", "pkcs11", "modules", "tarnveil-pkcs11.module")
    manifest = os.path.join(prefix, "share", "com.velmora.tarnveil", "install-manifest.txt")

    env = {k: v for k, v in os.environ.items()
           if k not in ("TARNVEIL_TOKEND", "OVEK_PLUGINKIT", "OVEK_PLUGIN_REGISTRY", "LD_PRELOAD",
                        "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME")}
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, TOKEND_TEST_HOME=home)
    # The scripts are told the home; the build keeps the real one for its compiler cache.
    install_env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "TOKEND_TEST_HOME")}
    install_env["OVEK_JOBS"] = os.environ.get("OVEK_JOBS", "8")
    # The token host that the programs start asks the PIN through the tests' scripted pinentry.
    pinentry_dir = os.path.join(a.work, "pinentry")
    shutil.rmtree(pinentry_dir, ignore_errors=True)
    os.makedirs(pinentry_dir)
    env.update(OVEK_PINENTRY=os.path.join(a.source, "platform", "tokenkit", "host", "tests", "scripted-pinentry"),
               SCRIPTED_PINENTRY_DIR=pinentry_dir)
    program_env = dict(env, LD_PRELOAD=a.home_shim)
    # Reading an NSS database loads its modules: this way ours reaches no token host.
    nss_env = dict(os.environ, TARNVEIL_TOKEND="/bin/false", XDG_RUNTIME_DIR="/dev/null")
    shared_db = os.path.join(home, ".pki", "nssdb")
    # A Firefox profile made before the install, with the database Firefox makes at its first start.
    firefox = os.path.join(home, ".mozilla", "firefox")
    profile = os.path.join(firefox, "t3st0000.default-release")
    os.makedirs(profile)
    with open(os.path.join(firefox, "profiles.ini"), "w") as fh:
        fh.write("[Profile0]\nName=default-release\nIsRelative=1\nPath=t3st0000.default-release\nDefault=1\n")
    open(os.path.join(profile, "prefs.js"), "w").close()
    check(run(["certutil", "-N", "-d", "sql:" + profile, "--empty-password"], env=nss_env).returncode == 0,
          "a Firefox profile with its own NSS database")
    before_install = set(snapshot(home))

    def registered(db):
        """The library the NSS database in `db` has under the module's name ("" for none; None
        when there is no database)."""
        if not os.path.exists(os.path.join(db, "pkcs11.txt")):
            return None
        listed = run(["modutil", "-dbdir", "sql:" + db, "-rawlist"], env=nss_env).stdout
        found = re.search(r'library="([^"]*)" name="' + re.escape(NSS_MODULE) + '"', listed)
        return found.group(1) if found else ("tarnveil" if "tarnveil" in listed else "")
    uninstall = os.path.join(a.source, "scripts", "uninstall.sh")

    def uninstall_again(when):
        """Nothing installed: the uninstall says so in one line and changes nothing."""
        before = snapshot(home)
        again = run([uninstall, "--home", home], env=env)
        check(again.returncode == 0 and again.stdout.count("\n") == 1 and not again.stderr
              and "not installed" in again.stdout and snapshot(home) == before,
              f"an uninstall {when} says once that nothing is installed and changes nothing: "
              + repr(again.stdout + again.stderr))

    install = [os.path.join(a.source, "scripts", "install.sh"), "--home", home, "--build", build,
               # WebDriver drives the page of this copy; everything else is the release build.
               "-DTARNVEIL_TEST_BUILD=ON"]

    # 0. A system-wide PKCS#11 registration of this one user's install is refused, up front.
    before_refusal = snapshot(home)
    refused = run([install[0], "--system-pkcs11", *install[1:]], env=install_env)
    check(refused.returncode == 2 and "--system-pkcs11 is not offered" in refused.stderr
          and snapshot(home) == before_refusal, "--system-pkcs11 is refused with its reason, before anything is made: "
          + repr(refused.stderr[-300:]))

    # 1. Build and install; the files are where they belong and in the manifest.
    done = run(install, env=install_env)
    print(done.stdout[-3000:], done.stderr[-3000:], flush=True)
    if not check(done.returncode == 0, "scripts/install.sh succeeds"):
        return 1
    listed, listed_dirs = read_manifest(manifest)
    check(all(p.startswith(home + "/") for p in listed + listed_dirs),
          "every path in the manifest is in the home")
    for p in (program, os.path.join(appex, "Contents", "Info.json"),
              os.path.join(appex, "Contents", "MacOS", "TarnveilToken"),
              os.path.join(prefix, "libexec", "tarnveil-tokend"), pluginkit, module, module_file,
              os.path.join(prefix, "share", "applications", "com.velmora.tarnveil.desktop"),
              os.path.join(prefix, "share", "icons", "hicolor", "128x128", "apps",
                           "com.velmora.tarnveil.png")):
        check(os.path.exists(p) and p in listed, "installed and listed: " + os.path.relpath(p, home))
    with open(module_file) as fh:
        check(f"module: {module}\n" in fh.read(), "the p11-kit file names the installed module")
    check(nss_databases(manifest) == sorted([shared_db, profile]),
          "the manifest lists the NSS databases the module went into: " + repr(nss_databases(manifest)))
    for db in (shared_db, profile):
        check(registered(db) == module, "the NSS database names the installed module: " + os.path.relpath(db, home))

    # 2. A second install changes nothing.
    before = snapshot(home)
    again = run(install, env=install_env)
    check(again.returncode == 0, "a second install succeeds")
    diff = sorted(set(before.items()) ^ set(snapshot(home).items()))
    for p, _ in diff:
        print("  changed by the second install: " + p)
    check(not diff, "a second install changes nothing in the home")

    # 3. Uninstalled before it ever ran, the home is empty again.
    gone = run([uninstall, "--home", home], env=env)
    check(gone.returncode == 0 and set(snapshot(home)) == before_install,
          "an uninstall right after the install leaves the home as it was: "
          + repr(sorted(set(snapshot(home)) ^ before_install)[:10]))
    check(not registered(profile), "the Firefox profile's database no longer names the module")

    # 4. The install step again, in a system that is read-only but for the home and the build
    #    folder (where CMake keeps its own install lists): what changed is the manifest, exactly.
    confined = run(["bwrap", "--ro-bind", "/", "/", "--bind", home, home, "--bind", build, build,
                    "--dev", "/dev", "--proc", "/proc", "--", install[0], "--no-build", *install[1:]],
                   env=install_env)
    print(confined.stdout[-2000:], confined.stderr[-2000:], flush=True)
    check(confined.returncode == 0, "the install step succeeds with only the home writable")
    listed, listed_dirs = read_manifest(manifest)
    made = set(snapshot(home)) - before_install
    check(made == set(listed) | set(listed_dirs),
          "what the install step made in the home is what its manifest lists: "
          + repr(sorted(made ^ (set(listed) | set(listed_dirs)))[:10]))
    home_before_start = snapshot(home)

    # 3. The installed program, driven by WebKit's WebDriver.
    port = free_port()
    driver = subprocess.Popen(["/usr/bin/WebKitWebDriver", f"--port={port}"], env=program_env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    session = None
    try:
        wait_for("WebDriver", lambda: http("GET", base + "/status", timeout=2)[0] == 200, 10)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": program, "args": ["--automation"]}}}}
        status, body = http("POST", base + "/session", caps, timeout=60)
        if not check(status == 200, "the installed program starts under WebDriver"):
            print(body)
            return 1
        session = base + "/session/" + body["value"]["sessionId"]

        def execute(script):
            s, b = http("POST", session + "/execute/sync", {"script": script, "args": []})
            return b["value"] if s == 200 else None

        # The program registers the extension in its bundle.
        listing = wait_for("the registration", lambda: run(
            [pluginkit, "-m", "-p", "com.apple.ctk-tokens"], env=program_env).stdout, 15)
        check(listing == f"+    {EXTENSION_ID}\t(0.1.0)\t{appex}\n",
              "pluginkit lists the bundle's extension, enabled: " + repr(listing))

        # PKCS#11 through the installed module; p11-kit reads no user configuration for root,
        # so root names the module the p11-kit file names, other users go through p11-kit.
        provider = ["--provider", module] if os.getuid() == 0 else []
        tokens = wait_for("the token", lambda: (lambda r: r.returncode == 0 and "ANA PRUEBA VIRTUAL"
                                                in r.stdout and r.stdout)(
            run(["p11tool", *provider, "--list-tokens"], env=program_env)), 30)
        check(bool(tokens), "the token host publishes the virtual DNIe as a token")
        certs = run(["p11tool", *provider, "--list-all-certs",
                     "pkcs11:token=ANA%20PRUEBA%20VIRTUAL"], env=program_env)
        check(certs.returncode == 0 and "Label: DNIe authentication" in certs.stdout
              and "Label: DNIe signing" in certs.stdout,
              "p11tool lists both certificates through the installed module")
        for label, der in (("DNIe authentication", "auth.der"), ("DNIe signing", "sign.der")):
            exported = run(["p11tool", *provider, "--export",
                            f"pkcs11:token=ANA%20PRUEBA%20VIRTUAL;object={label.replace(' ', '%20')};type=cert"],
                           env=program_env)
            pem = subprocess.run(["openssl", "x509", "-inform", "DER", "-outform", "PEM",
                                  "-in", os.path.join(holder_dir, der)], capture_output=True, text=True)
            check(exported.returncode == 0 and pem.stdout.strip() in exported.stdout,
                  f"the {label} certificate is the card's")
        # NSS programs: the shared database (Chromium's) and the Firefox profile list both.
        for db in (shared_db, profile):
            listing = run(["certutil", "-d", "sql:" + db, "-L", "-h", "all"], env=program_env)
            check(listing.returncode == 0 and "ANA PRUEBA VIRTUAL:DNIe authentication" in listing.stdout
                  and "ANA PRUEBA VIRTUAL:DNIe signing" in listing.stdout,
                  "certutil lists both card certificates in " + os.path.relpath(db, home) + ": " + listing.stdout)
        tls_login(a.work, holder_dir, shared_db, program_env, pinentry_dir)

        hosts = [p for p in os.listdir("/proc") if p.isdigit()
                 and exe_of(p) == os.path.join(prefix, "libexec", "tarnveil-tokend")]
        # The host's PIN-dialog launcher is a fork of it: count the host alone.
        hosts = [p for p in hosts if parent_of(p) not in hosts]
        check(len(hosts) == 1, f"the token host that runs is the installed one: {hosts}")

        # The card tab: the panel reads "ready" with the virtual holder.
        answers = []

        def ready():
            answers.append(execute("return window.webkit.messageHandlers.ipc.postMessage("
                                   "{kind: 'invoke', command: 'card_panel', args: {}});"))
            # The page receives the reply as the text of a JSON object.
            try:
                v = json.loads(answers[-1]) if isinstance(answers[-1], str) else None
            except ValueError:
                v = None
            return v if isinstance(v, dict) and v.get("ok") and v["value"]["kind"] == "ready" else None
        panel = wait_for("the card panel", ready, 30)
        check(bool(panel), "card_panel answers \"ready\": " + json.dumps(panel or answers[-1]))
        shown = wait_for("the card tab", lambda: execute(
            "const e = document.querySelector('[data-testid=\"holder-name\"]');"
            "return document.querySelector('[data-testid=\"card-ready\"]') && e && e.textContent;"), 30)
        check(bool(shown), f"the card tab shows the holder {shown!r}")
        time.sleep(0.5)
        status, body = http("GET", session + "/screenshot")
        if check(status == 200, "a screenshot of the window"):
            os.makedirs(os.path.dirname(a.shot), exist_ok=True)
            with open(a.shot, "wb") as fh:
                fh.write(base64.b64decode(body["value"]))
            print("screenshot: " + a.shot)
    finally:
        if session:
            http("DELETE", session, timeout=10)
        driver.terminate()
        driver.wait(10)

    # 4. Uninstall: the installed files, the registration and the bundle go.
    gone = run([uninstall, "--home", home], env=env)
    print(gone.stdout, gone.stderr)
    check(gone.returncode == 0, "scripts/uninstall.sh succeeds")
    check(not registered(shared_db) and not registered(profile),
          "neither NSS database names the module after the uninstall")
    # The manifest stays while it lists folders that hold the program's data (for --purge).
    check(not [p for p in listed if p != manifest and os.path.lexists(p)],
          "every file of the manifest is gone")
    check(not os.path.exists(bundle), "Ovek.app is gone")
    registry = os.path.join(prefix, "share", "com.velmora.tarnveil", "plugins.json")
    if os.path.exists(registry):
        with open(registry) as fh:
            check(json.load(fh)["plugins"] == [], "the extension is no longer registered")
    running = [exe_of(p) for p in os.listdir("/proc") if p.isdigit() and exe_of(p).startswith(prefix + "/")]
    check(not running, "no process of the install runs: " + repr(running))
    # What remains is only what the program keeps for the user, which --purge takes.
    kept = sorted(set(snapshot(home)) - set(home_before_start))
    data = [os.path.join(prefix, "share", "com.velmora.tarnveil"),
            os.path.join(prefix, "share", "tarnveil-desktop"), os.path.join(home, ".cache")]
    stray = [p for p in kept if not any(p == d or p.startswith(d + "/") for d in data)]
    for p in stray:
        print("  left behind: " + p)
    check(not stray, "the uninstall leaves only the program's own data behind")
    uninstall_again("with only the program's data left")
    purged = run([uninstall, "--home", home, "--purge"], env=env)
    check(purged.returncode == 0, "uninstall --purge succeeds")
    # The home as it was: nothing but the caches GTK and the system libraries keep (fonts, shaders).
    rest = sorted(p for p in snapshot(home, skip={".cache"})
                  if p != os.path.join(home, ".cache") and p not in before_install)
    for p in rest:
        print("  left after --purge: " + p)
    check(not rest, "after --purge the home is as it was before the install")
    uninstall_again("after --purge")

    stop_leftovers(prefix)
    print(f"install smoke test: {len(failures)} failure(s) in {time.monotonic() - started:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
