#!/usr/bin/env bash
# Runs a command on an X display of its own: an Xvfb that picks a free display number itself
# (-displayfd, so two runs starting at once never race for one), accepts only this run's
# cookie, answers before the command starts, and is stopped by its process id when the
# command ends. The command sees DISPLAY and XAUTHORITY; its exit status is the helper's.
#
#   scripts/with-display.sh [--screen <width>x<height>x<depth>] <command> [args...]
#
# --screen  the screen's size and depth (default 1280x1024x24)
#
# In CMake: add_test(NAME ... COMMAND ${OVEK_WITH_DISPLAY} <command> [args...]).
set -euo pipefail
usage() { echo "usage: with-display.sh [--screen WxHxD] <command> [args...]" >&2; exit 2; }
screen=1280x1024x24
while [[ $# -gt 0 ]]; do
  case $1 in
    --screen) [[ $# -ge 2 && $2 =~ ^[0-9]+x[0-9]+x[0-9]+$ ]] || usage; screen=$2; shift 2 ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[[ $# -gt 0 ]] || usage
for tool in Xvfb xauth xdotool; do
  command -v "$tool" >/dev/null || {
    echo "with-display.sh: $tool is missing (Debian packages xvfb, xauth, xdotool)" >&2; exit 1; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/ovek-display.XXXXXX")
xvfb_pid=
cmd_pid=
stop() {
  if [[ -n $cmd_pid ]]; then
    kill -TERM "$cmd_pid" 2>/dev/null || true
    wait "$cmd_pid" 2>/dev/null || true
  fi
  if [[ -n $xvfb_pid ]]; then
    kill -TERM "$xvfb_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf -- "$dir"
}
trap stop EXIT
# A signal to the helper goes on to the command; the helper then ends with the command.
for sig in INT TERM HUP; do
  trap "[[ -n \$cmd_pid ]] && kill -$sig \$cmd_pid 2>/dev/null; [[ -n \$cmd_pid ]] || exit 1" "$sig"
done

fail() {
  echo "with-display.sh: $1" >&2
  [[ -s $dir/xvfb.log ]] && sed 's/^/  Xvfb: /' "$dir/xvfb.log" >&2
  exit 1
}

cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
[[ ${#cookie} -eq 32 ]] || fail "could not make a cookie"
: >"$dir/server.auth"; : >"$dir/Xauthority"; : >"$dir/display"
# The server takes every cookie of its file, whatever display the entry names.
xauth -q -f "$dir/server.auth" add :0 MIT-MAGIC-COOKIE-1 "$cookie"
# If the helper is killed outright, the server goes with it. Only the abstract socket (no
# /tmp/.X11-unix file): it belongs to the network namespace, so a server in another one (a
# private PC/SC run) can neither take the number's socket file nor remove it.
setpriv --pdeathsig TERM -- Xvfb -displayfd 3 -auth "$dir/server.auth" -nolisten tcp -nolisten unix -noreset \
  -screen 0 "$screen" 3>"$dir/display" </dev/null >"$dir/xvfb.log" 2>&1 &
xvfb_pid=$!

# The server writes its display number once it listens.
number=
for _ in $(seq 1 600); do
  # A whole line only: read fails on a line that is still being written.
  read -r number <"$dir/display" && break
  number=
  kill -0 "$xvfb_pid" 2>/dev/null || { xvfb_pid=; fail "Xvfb ended at start"; }
  sleep 0.05
done
[[ $number =~ ^[0-9]+$ ]] || fail "Xvfb named no display within 30 s"

export DISPLAY=":$number" XAUTHORITY="$dir/Xauthority"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" MIT-MAGIC-COOKIE-1 "$cookie"
# It answers a client with the cookie before the command starts.
for _ in $(seq 1 200); do
  xdotool getdisplaygeometry >/dev/null 2>&1 && break
  kill -0 "$xvfb_pid" 2>/dev/null || { xvfb_pid=; fail "Xvfb on $DISPLAY ended at start"; }
  sleep 0.05
done
xdotool getdisplaygeometry >/dev/null 2>&1 || fail "Xvfb on $DISPLAY does not answer"

# In the background so that a signal reaches the trap at once; stdin stays the caller's.
exec {stdin}<&0
"$@" <&"$stdin" {stdin}<&- &
cmd_pid=$!
exec {stdin}<&-
while :; do
  status=0
  wait "$cmd_pid" || status=$?
  kill -0 "$cmd_pid" 2>/dev/null || break
done
cmd_pid=
exit "$status"
