#!/usr/bin/env bash
# Card commands of a signature through the token host beside the same C-interface calls made
# directly, and the time from the PIN dialog's answer to the signature, over the real pcscd
# with the virtual DNIe. Needs vpcd (vsmartcard-vpcd) and pcscd; starts pcscd when none answers.
#
#   bench/tokend_sign.sh [build dir, default build/default] [rounds, default 10]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/default}
rounds=${2:-10}
cmake --build "$build" --target tokend_sign_bench pcscd-fixture virtual-card >/dev/null
state=$(mktemp -d)
trap '"$build/tools/virtual-card/pcscd-fixture" stop "$state" >/dev/null || true; rm -rf "$state"' EXIT
"$build/tools/virtual-card/pcscd-fixture" start "$state" >/dev/null
"$build/bench/tokend_sign_bench" "$rounds"
