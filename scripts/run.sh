#!/usr/bin/env bash
# Installs what is missing, builds Ovek in Release, installs it for the current user
# (scripts/install.sh says where) and starts it from its bundle.
#
# With no display ($DISPLAY and $WAYLAND_DISPLAY unset) it starts the program on a virtual one
# (scripts/with-display.sh), saves a screenshot once the page has shown the window, prints
# where, and ends.
#
#   scripts/run.sh [install options]      (see scripts/install.sh)
set -euo pipefail
started=$SECONDS
cd "$(dirname "$0")/.."
took() { echo "scripts/run.sh: $1 in $((SECONDS - started)) s"; }

scripts/install-deps.sh
scripts/install.sh "$@"

home=$(getent passwd "$(id -u)" | cut -d: -f6)
app="$home/.local/lib/Ovek.app/Contents/MacOS/tarnveil-desktop"

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  took "installed"
  echo "Starting $app"
  exec "$app"
fi

# No display: the program under a virtual one, until its window is on screen.
shot="$PWD/build/release/screenshot.png"
rm -f "$shot"
export OVEK_RUN_APP="$app" OVEK_RUN_SHOT="$shot"
scripts/with-display.sh --screen 1024x768x24 bash -c '
  set -u
  "$OVEK_RUN_APP" >"${OVEK_RUN_SHOT%.png}.log" 2>&1 &
  pid=$!
  trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null" EXIT
  # The window is mapped when the page asks for it (or by the fallback after 3 s).
  window=
  for _ in $(seq 1 300); do
    window=$(xdotool search --onlyvisible --pid "$pid" 2>/dev/null | head -1) && [[ -n "$window" ]] && break
    kill -0 "$pid" 2>/dev/null || { echo "the program ended early; see ${OVEK_RUN_SHOT%.png}.log" >&2; exit 1; }
    sleep 0.1
  done
  # Give the page a moment to paint its first answer.
  sleep 2
  [[ -n "$window" ]] || { echo "the window did not show" >&2; exit 1; }
  import -window "$window" "$OVEK_RUN_SHOT"
'
echo "Screenshot of the running program: $shot"
took "installed, started and photographed"
