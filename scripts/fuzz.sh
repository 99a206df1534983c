#!/usr/bin/env bash
# Fuzzes one target with libFuzzer for a given time, growing its corpus in the tree.
#   scripts/fuzz.sh <target> [seconds]     e.g. scripts/fuzz.sh x509 600
# Crashes are written to fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh <target> [seconds]}
seconds=${2:-60}
scripts/install-deps.sh --tests
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "fuzz_$target"
mkdir -p "fuzz/corpus/$target" fuzz/artifacts
# Undefined behaviour is a finding like a crash: stop at the first report.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
exec build/fuzz/fuzz/"fuzz_$target" -max_total_time="$seconds" -artifact_prefix=fuzz/artifacts/ \
  -print_final_stats=1 "fuzz/corpus/$target"
