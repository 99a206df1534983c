#!/usr/bin/env bash
# Card commands of a signature through the token host beside the same C-interface calls made
# directly, and the time from the PIN dialog's answer to the signature, over the real pcscd
# with the virtual DNIe. Needs vpcd (vsmartcard-vpcd) and pcscd; starts pcscd when none answers.
#
#   bench/tokend_sign.sh [build dir, default build/default] [rounds, default 10]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_card_setup "${1:-}" tokend_sign_bench
rounds=${2:-10}
bench_start_pcscd
"$build/bench/tokend_sign_bench" "$rounds"
