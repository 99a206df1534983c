#!/usr/bin/env bash
# The desktop program at rest with the virtual DNIe in the reader: CPU seconds per minute of
# the program, its web processes and the token host. Needs vpcd (vsmartcard-vpcd), pcscd and
# Xvfb (a display of its own); starts pcscd when none answers. Run it under scripts/private-pcsc.sh.
#
#   bench/idle_cpu.sh [build dir, default build/default] [seconds, default 60] [settling, default 15]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_card_setup "${1:-}" idle_cpu_bench tarnveil-desktop tarnveil_web_dist
seconds=${2:-60}
bench_start_pcscd
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
"$(dirname "$0")/../scripts/with-display.sh" --screen 1024x768x24 "$build/bench/idle_cpu_bench" "$build/apps/desktop/tarnveil-desktop" "$seconds" "${3:-15}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
