#!/usr/bin/env bash
# A 1 MB PDF signed with the card through the keychain and the token host, over the real pcscd
# with the virtual DNIe: time per signature split between the engine and the signer (host,
# PIN dialog, card), and the card commands per signature beside the card library's fewest.
# Needs vpcd (vsmartcard-vpcd) and pcscd; starts pcscd when none answers.
#
#   bench/keychain_sign.sh [build dir, default build/default] [rounds, default 10]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_card_setup "${1:-}" keychain_sign_bench
rounds=${2:-10}
python3 "$root/bench/make_pdf.py" --size-mb 1 "$state/1mb.pdf"
bench_start_pcscd
"$build/bench/keychain_sign_bench" "$state/1mb.pdf" "$rounds"
