#!/usr/bin/env bash
# Commands, bytes and wall time of the PC/SC card's operations over the real pcscd with the
# virtual DNIe, each from a fresh handle and on an open session, beside the minimum that the
# protocol needs. Needs vpcd (vsmartcard-vpcd) and pcscd; starts pcscd when none answers.
#
#   bench/card_exchanges.sh [build dir, default build/default] [rounds, default 20]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_card_setup "${1:-}" card_exchanges_bench
rounds=${2:-20}
bench_start_pcscd
"$build/bench/card_exchanges_bench" "$rounds"
