#!/usr/bin/env bash
# Installs every Debian package listed in debian-packages.txt that is not installed yet.
# Safe to run again: it does nothing when all of them are present.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$here/debian-packages.txt")

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
# Node.js for the web interface's build: Debian's when the machine has none of its own.
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web interface's npm packages, exactly as locked; again only when the lock changed.
web="$here/../apps/desktop/web"
if [[ -f "$web/package-lock.json" ]]; then
  lock_sum=$(sha256sum "$web/package-lock.json" | cut -d' ' -f1)
  stamp="$web/node_modules/.installed-lock.sha256"
  if [[ ! -f "$stamp" || "$(cat "$stamp")" != "$lock_sum" ]]; then
    echo "Installing the web interface's npm packages"
    (cd "$web" && npm ci --no-audit --no-fund)
    echo "$lock_sum" >"$stamp"
  fi
fi
