#!/usr/bin/env bash
# Fuzzes one target with libFuzzer for a given time, growing its corpus in the tree.
#   scripts/fuzz.sh <target> [seconds]     e.g. scripts/fuzz.sh x509 600
# Crashes are written to fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: scripts/fuzz.sh <target> [seconds]}
seconds=${2:-60}
scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "fuzz_$target"
mkdir -p "fuzz/corpus/$target" fuzz/artifacts
exec build/fuzz/fuzz/"fuzz_$target" -max_total_time="$seconds" -artifact_prefix=fuzz/artifacts/ \
  -print_final_stats=1 "fuzz/corpus/$target"
