#!/usr/bin/env bash
# Runs a command with a PC/SC service of its own: a private mount and network namespace, so
# that the pcscd the tests start (its socket folder, vpcd's loopback port) is seen by no other
# run on this machine, and no other run's pcscd is seen by it. OVEK_PRIVATE_PCSC names the
# namespace for the tests' fixture, which starts that pcscd.
#
# Needs root (CI runs as root). As another user it runs the command as it is, with a note:
# the PC/SC tests then use the machine's pcscd if it answers (taking turns with other runs
# for the one virtual reader) and never start or stop it.
#
#   scripts/private-pcsc.sh <command> [args...]
set -euo pipefail
[[ $# -gt 0 ]] || { echo "usage: scripts/private-pcsc.sh <command> [args...]" >&2; exit 2; }
here_ns() { echo "$(readlink /proc/self/ns/mnt) $(readlink /proc/self/ns/net)"; }
# Already inside one: nothing to do.
if [[ -n "${OVEK_PRIVATE_PCSC:-}" && "$OVEK_PRIVATE_PCSC" == "$(here_ns)" ]]; then
  exec "$@"
fi
if [[ $(id -u) -ne 0 ]]; then
  echo "private-pcsc.sh: not root, so no PC/SC service of this run's own: the PC/SC tests use" \
       "the machine's pcscd (sudo systemctl start pcscd.socket) and take turns with other runs" >&2
  unset OVEK_PRIVATE_PCSC
  exec "$@"
fi
exec unshare --mount --net --propagation private -- bash -c '
  set -euo pipefail
  ip link set lo up
  mkdir -p /run/pcscd
  mount -t tmpfs -o mode=0755 tmpfs /run/pcscd
  # The library finds the service by this folder alone.
  unset PCSCLITE_CSOCK_NAME
  export OVEK_PRIVATE_PCSC="$(readlink /proc/self/ns/mnt) $(readlink /proc/self/ns/net)"
  exec "$@"' private-pcsc "$@"
