#!/usr/bin/env bash
# scripts/with-display.sh: helpers started at the same moment each get a display of their own
# that answers only their cookie; the command's status comes back; the server is gone
# afterwards, also when the helper is stopped by a signal.
#
#   with_display_test.sh <scripts/with-display.sh> <work folder>
set -uo pipefail
helper=$1 work=$2
rm -rf "$work" && mkdir -p "$work"
export HOME=$work  # no ~/.Xauthority to fall back on
failures=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi; }

# The server is the helper's child, found by what it runs (never by name across the machine).
server_of_parent='for c in $(cat /proc/$PPID/task/*/children); do
    [[ $(readlink /proc/$c/exe) == */Xvfb ]] && echo $c; done >"$0.server"'
probe='echo "$DISPLAY" >"$0.display"; '"$server_of_parent"'
  [[ ! -e /tmp/.X11-unix/X${DISPLAY#:} ]] || echo yes >"$0.file"
  xdotool getdisplaygeometry >"$0.geometry"
  env -u XAUTHORITY xdotool getdisplaygeometry >/dev/null 2>&1 && echo yes >"$0.open"
  exit 7'
pids=()
for i in 1 2 3 4 5 6; do
  "$helper" bash -c "$probe" "$work/$i" &
  pids+=($!)
done
statuses=()
for p in "${pids[@]}"; do wait "$p"; statuses+=($?); done
check "every command's status comes back" '[[ "${statuses[*]}" == "7 7 7 7 7 7" ]]'
check "six helpers at once get six displays" \
  '[[ $(cat "$work"/*.display | sort -u | wc -l) -eq 6 ]]'
check "each display answers with its screen" \
  '[[ $(cat "$work"/*.geometry | sort -u) == "1280 1024" ]]'
check "a client without the cookie is refused" '! ls "$work"/*.open >/dev/null 2>&1'
check "no server makes a socket file in /tmp/.X11-unix" '! ls "$work"/*.file >/dev/null 2>&1'
gone=1
for f in "$work"/*.server; do
  pid=$(cat "$f")
  [[ $pid =~ ^[0-9]+$ ]] && ! grep -q '^State:.*[RSD]' "/proc/$pid/status" 2>/dev/null || gone=0
done
check "every server is gone after its command" '[[ $gone -eq 1 ]]'

"$helper" --screen 1024x768x24 xdotool getdisplaygeometry >"$work/screen" 2>&1
check "--screen sets the screen" '[[ $(cat "$work/screen") == "1024 768" ]]'

# Stopped by a signal: the command gets it, then the server goes.
"$helper" bash -c "$server_of_parent"'; exec sleep 60' "$work/term" &
helper_pid=$!
for _ in $(seq 1 100); do [[ -s $work/term.server ]] && break; sleep 0.1; done
kill -TERM "$helper_pid"
wait "$helper_pid"
rc=$?
server=$(cat "$work/term.server" 2>/dev/null)
check "a helper stopped by SIGTERM ends with its command's status" '[[ $rc -eq 143 ]]'
check "and its server is gone" \
  '[[ $server =~ ^[0-9]+$ ]] && ! grep -q "^State:.*[RSD]" "/proc/$server/status" 2>/dev/null'
check "usage without a command" '"$helper" >/dev/null 2>&1; [[ $? -eq 2 ]]'
wait
exit $((failures > 0))
