#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test under both presets.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export OVEK_WERROR=ON
for preset in default asan; do
  echo "=== preset $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
