#!/usr/bin/env bash
# Installs the Debian packages of debian-packages.txt that are not installed yet: those of its
# [build] section (building and running the program), and with --tests those of [test] too;
# then the web interface's npm packages. Safe to run again: it does nothing when all are present.
#
#   scripts/install-deps.sh [--tests] [--list]
#
# --list  print the Debian packages that would be installed, one per line, and install nothing
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sections=(build)
list_only=0
for arg in "$@"; do
  case $arg in
    --tests) sections+=(test) ;;
    --list) list_only=1 ;;
    *) echo "usage: scripts/install-deps.sh [--tests] [--list]" >&2; exit 2 ;;
  esac
done

# The lines of the wanted sections; a line before any section header counts as [build].
mapfile -t wanted < <(awk -v want=" ${sections[*]} " '
  /^[[:space:]]*(#|$)/ { next }
  /^\[[a-z]+\]$/ { section = substr($0, 2, length($0) - 2); next }
  { if (index(want, " " (section == "" ? "build" : section) " ")) print $1 }' \
  "$here/debian-packages.txt")

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
# Node.js for the web interface's build: Debian's when the machine has none of its own.
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)
if [[ $list_only == 1 ]]; then
  [[ ${#missing[@]} -eq 0 ]] || printf '%s\n' "${missing[@]}"
  exit 0
fi
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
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
