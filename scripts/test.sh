#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test under both presets.
set -euo pipefail
started=$SECONDS
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
export OVEK_WERROR=ON
for preset in default asan; do
  echo "=== preset $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  scripts/private-pcsc.sh ctest --preset "$preset"
done
echo "scripts/test.sh: built and tested both presets in $((SECONDS - started)) s"
