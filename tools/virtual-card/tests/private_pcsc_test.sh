#!/usr/bin/env bash
# The PC/SC service of a test run is its own: outside scripts/private-pcsc.sh the fixture
# refuses to start or use the machine's pcscd as root, and two private runs at once each get
# a pcscd with the virtual reader that the other neither sees nor stops.
#
#   private_pcsc_test.sh <pcscd-fixture> <scripts/private-pcsc.sh> <work folder>
set -uo pipefail
fixture=$1 private=$2 work=$3
[[ $(id -u) -eq 0 ]] || { echo "skipped: needs root (private namespaces)"; exit 77; }
rm -rf "$work" && mkdir -p "$work"
failures=0
check() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi; }

# Outside any private namespace, and with a value naming another namespace: refused.
env -u OVEK_PRIVATE_PCSC "$fixture" start "$work/outside" >"$work/outside.out" 2>&1
rc=$?
check "outside a private namespace, root is refused" \
  '[[ $rc -eq 1 ]] && grep -q "scripts/private-pcsc.sh" "$work/outside.out" && [[ ! -e $work/outside/pcscd.pid ]]'
OVEK_PRIVATE_PCSC="mnt:[1] net:[1]" "$fixture" start "$work/forged" >"$work/forged.out" 2>&1
rc=$?
check "a value naming another namespace is not a private service" '[[ $rc -eq 1 ]]'

# Run A holds its pcscd while run B starts, checks and stops its own.
env -u OVEK_PRIVATE_PCSC "$private" bash -c '
  f=$1 w=$2
  "$f" start "$w/a" >"$w/a.out" 2>&1 || { echo failed >"$w/a.ready"; exit 1; }
  echo started >"$w/a.ready"
  for _ in $(seq 1 600); do [[ -e $w/b.done ]] && break; sleep 0.1; done
  # Still there for A after B stopped its own: the same service answers with the reader.
  "$f" start "$w/a" >"$w/a.again" 2>&1; echo $? >"$w/a.again.rc"
  "$f" stop "$w/a" >>"$w/a.out" 2>&1' private-a "$fixture" "$work" &
run_a=$!
for _ in $(seq 1 600); do [[ -e $work/a.ready ]] && break; sleep 0.1; done
check "run A starts a pcscd of its own with the reader" \
  '[[ $(cat "$work/a.ready" 2>/dev/null) == started ]] && grep -q "started pcscd" "$work/a.out"'

env -u OVEK_PRIVATE_PCSC "$private" bash -c '
  f=$1 w=$2
  "$f" start "$w/b" >"$w/b.out" 2>&1 && "$f" stop "$w/b" >>"$w/b.out" 2>&1' private-b "$fixture" "$work"
rc=$?
touch "$work/b.done"
check "run B, beside A, starts (not reuses) and stops a pcscd of its own" \
  '[[ $rc -eq 0 ]] && grep -q "started pcscd" "$work/b.out" && grep -q "stopped pcscd" "$work/b.out"'
wait "$run_a"
check "after B stopped its pcscd, A's still answers with the reader" \
  '[[ $(cat "$work/a.again.rc") == 0 ]] && grep -q "already answers" "$work/a.again"'
check "A stops its own pcscd" 'grep -q "stopped pcscd" "$work/a.out"'
for f in "$work"/*.out "$work"/a.again; do echo "--- $f"; cat "$f"; done
exit $((failures > 0))
