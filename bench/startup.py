#!/usr/bin/env python3
"""Time from process start to the window shown by the page, for the desktop program and for a
blank GTK + WebKitGTK page (the floor): median of N starts each, and their ratio.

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
subprocess.run(["cmake", "--build", build, "--target", "tarnveil-desktop", "blank_page_bench"],
               check=True, stdout=subprocess.DEVNULL)

def time_to_window(program, title):
    home = tempfile.mkdtemp(prefix="tarnveil-bench-")
    env = dict(os.environ, XDG_RUNTIME_DIR=home, XDG_DATA_HOME=home + "/data",
               XDG_CACHE_HOME=home + "/cache", XDG_CONFIG_HOME=home + "/config")
    start = time.monotonic()
    proc = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - start < 20:
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid),
                                    "--name", "^%s$" % title], capture_output=True)
            if found.stdout.strip():
                return time.monotonic() - start
            time.sleep(0.005)
        raise SystemExit("%s: no window within 20 s" % program)
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)

app = os.path.join(build, "apps/desktop/tarnveil-desktop")
blank = os.path.join(build, "bench/blank_page_bench")
time_to_window(blank, "Blank")  # warm the caches once
apps, blanks = [], []
for _ in range(starts):
    blanks.append(time_to_window(blank, "Blank"))
    apps.append(time_to_window(app, "Ovek"))
a, b = statistics.median(apps), statistics.median(blanks)
print("starts: %d" % starts)
print("tarnveil-desktop, window shown by its page: median %.3f s (min %.3f, max %.3f)" % (a, min(apps), max(apps)))
print("blank GTK + WebKitGTK page (floor):         median %.3f s (min %.3f, max %.3f)" % (b, min(blanks), max(blanks)))
print("ratio: %.2f" % (a / b))
