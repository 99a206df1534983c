# Sourced by the card benchmarks' scripts. bench_card_setup <build dir or ""> <targets...>
# builds the targets with the pcscd fixture and the virtual card, and makes a state folder
# whose pcscd is stopped and which is removed on exit; sets root, build and state.
# bench_start_pcscd then starts pcscd with the virtual reader (when none answers).

bench_card_setup() {
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=${1:-$root/build/default}
  shift
  cmake --build "$build" --target "$@" pcscd-fixture virtual-card >/dev/null
  state=$(mktemp -d)
  trap '"$build/tools/virtual-card/pcscd-fixture" stop "$state" >/dev/null || true; rm -rf "$state"' EXIT
}

bench_start_pcscd() {
  "$build/tools/virtual-card/pcscd-fixture" start "$state" >/dev/null
}
