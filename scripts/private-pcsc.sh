#!/usr/bin/env bash
# Runs a command with a PC/SC service of its own: a private mount and network namespace, so
# that the pcscd the tests start (its socket folder, vpcd's loopback port) is seen by no other
# run on this machine, and no other run's pcscd is seen by it. Needs root (CI runs as root);
# as another user it runs the command as it is.
#
#   scripts/private-pcsc.sh <command> [args...]
set -euo pipefail
if [[ $(id -u) -ne 0 || -n "${OVEK_PRIVATE_PCSC:-}" ]]; then
  exec "$@"
fi
export OVEK_PRIVATE_PCSC=1
exec unshare --mount --net --propagation private -- bash -c '
  set -euo pipefail
  ip link set lo up
  mkdir -p /run/pcscd
  mount -t tmpfs -o mode=0755 tmpfs /run/pcscd
  exec "$@"' private-pcsc "$@"
