#!/usr/bin/env bash
# Installs what is missing, builds everything and starts the desktop program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
app=build/default/apps/desktop/tarnveil-desktop
if [[ -x "$app" ]]; then
  exec "$app" "$@"
fi
echo "Built the card library, its C interface and the PDF signing engine; there is no desktop program to start yet."
