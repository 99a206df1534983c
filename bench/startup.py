#!/usr/bin/env python3
"""Time from process start to the first painted frame of the page, for the desktop program and
for the same built page in a bare GTK + WebKitGTK window (bare_window.cpp, the floor): median of
N starts each, alternating, and their ratio.

The page asks for its window to be shown once its first frame is painted (two animation frames
after its first render); the program shows its window then, the bare
window, shown from the start, takes the title "Painted". Both are timed to that moment.

Each start has a home of its own: HOME, the XDG folders and, through the token host's home shim,
the user database's home folder, so that the program's settings, registry and outbox never
reach the user's.

    bench/startup.py [build dir, default build/default] [starts, default 10]

Without a display it runs itself on one of its own (scripts/with-display.sh).
"""
import os, shutil, statistics, subprocess, sys, tempfile, time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if not os.environ.get("DISPLAY"):
    helper = os.path.join(root, "scripts", "with-display.sh")
    os.execv(helper, [helper, sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/default")
starts = int(sys.argv[2]) if len(sys.argv) > 2 else 10
subprocess.run(["cmake", "--build", build, "--target", "tarnveil-desktop", "bare_window_bench",
                "tarnveil_web_dist", "tokend_test_home_shim"], check=True, stdout=subprocess.DEVNULL)

app = os.path.join(build, "apps/desktop/tarnveil-desktop")
bare = os.path.join(build, "bench/bare_window_bench")
bundle = os.path.join(build, "apps/desktop/web/dist")
shim = os.path.join(build, "platform/tokenkit/host/libtokend_test_home_shim.so")
for needed in (app, bare, os.path.join(bundle, "index.html"), shim):
    if not os.path.exists(needed):
        raise SystemExit("missing " + needed)


def time_to_painted(command, title):
    home = tempfile.mkdtemp(prefix="tarnveil-bench-")
    env = dict(os.environ, HOME=home, TOKEND_TEST_HOME=home, LD_PRELOAD=shim,
               XDG_RUNTIME_DIR=home, XDG_DATA_HOME=home + "/data", XDG_CACHE_HOME=home + "/cache",
               XDG_CONFIG_HOME=home + "/config")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)  # no session of the user's to join
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < 20:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid),
                                    "--name", "^%s$" % title], capture_output=True)
            if found.stdout.strip():
                return time.monotonic() - start
            time.sleep(0.005)
        raise SystemExit("%s: no painted window within 20 s" % command[0])
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)


time_to_painted([bare, bundle], "Painted")  # warm the caches once
time_to_painted([app], "Ovek")
apps, bares = [], []
for _ in range(starts):
    bares.append(time_to_painted([bare, bundle], "Painted"))
    apps.append(time_to_painted([app], "Ovek"))
a, b = statistics.median(apps), statistics.median(bares)
load = open("/proc/loadavg").read().split()[:3]
print("starts: %d, load average %s" % (starts, " ".join(load)))
print("tarnveil-desktop, to its page's first painted frame:   median %.3f s (min %.3f, max %.3f)"
      % (a, min(apps), max(apps)))
print("the same page in a bare window (floor), to the same:  median %.3f s (min %.3f, max %.3f)"
      % (b, min(bares), max(bares)))
print("ratio: %.2f" % (a / b))
