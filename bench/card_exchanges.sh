#!/usr/bin/env bash
# Commands, bytes and wall time of the PC/SC card's operations over the real pcscd with the
# virtual DNIe, each from a fresh handle and on an open session, beside the minimum that the
# protocol needs. Needs vpcd (vsmartcard-vpcd) and pcscd; starts pcscd when none answers.
#
#   bench/card_exchanges.sh [build dir, default build/default] [rounds, default 20]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
rounds=${2:-20}
cmake --build "$build" --target card_exchanges_bench pcscd-fixture virtual-card >/dev/null
state=$(mktemp -d)
trap '"$build/tools/virtual-card/pcscd-fixture" stop "$state" >/dev/null || true; rm -rf "$state"' EXIT
"$build/tools/virtual-card/pcscd-fixture" start "$state" >/dev/null
"$build/bench/card_exchanges_bench" "$rounds"
