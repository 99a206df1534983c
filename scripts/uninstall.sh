#!/usr/bin/env bash
# Removes what scripts/install.sh installed, as its manifest lists it: the files, then the
# folders it made, when they are empty. It stops the user's token host first, unregisters
# the token extension (the program registers it at every start) and takes the PKCS#11 module
# out of the NSS databases it was added to; a database the install made goes when it holds
# no certificate and no key.
#
#   scripts/uninstall.sh [--home <folder>] [--purge]
#
# --purge  also removes what the program itself keeps for the user: its data folder
#          (~/.local/share/com.velmora.tarnveil: settings, plug-in registry, outbox) and the
#          web view's storage and cache (~/.local/share/tarnveil-desktop, ~/.cache/tarnveil-desktop)
set -euo pipefail
started=$SECONDS
home=$(getent passwd "$(id -u)" | cut -d: -f6)
purge=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --home) home=$(realpath -m "$2"); shift 2 ;;
    --purge) purge=1; shift ;;
    *) echo "usage: scripts/uninstall.sh [--home <folder>] [--purge]" >&2; exit 2 ;;
  esac
done
prefix="$home/.local"
manifest="$prefix/share/com.velmora.tarnveil/install-manifest.txt"
app="$prefix/lib/Ovek.app"
if [[ ! -f "$manifest" ]]; then
  echo "Ovek is not installed in $home (no $manifest)"
  exit 0
fi
# What an earlier uninstall kept is the user's data only: nothing to remove but with --purge.
if [[ $purge == 0 && ! -e "$app" ]] && ! sed -n 's/^f //p' "$manifest" | grep -qvxF -- "$manifest"; then
  echo "Ovek is not installed in $home (its data stays in $prefix/share/com.velmora.tarnveil;" \
       "scripts/uninstall.sh --purge removes it)"
  exit 0
fi

# The token host of this user, if it runs from this install; it may hold the extension loaded.
host="$prefix/libexec/tarnveil-tokend"
stopped=()
for pid in $(pgrep -u "$(id -u)" -x tarnveil-tokend || true); do
  if [[ "$(readlink "/proc/$pid/exe" 2>/dev/null)" == "$host" ]] && kill "$pid" 2>/dev/null; then
    stopped+=("$pid")
  fi
done
for pid in "${stopped[@]}"; do
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
done
if [[ -x "$prefix/bin/pluginkit" ]]; then
  # The registry of that home, also when it is not the user's own (--home).
  OVEK_PLUGIN_REGISTRY="$prefix/share/com.velmora.tarnveil/plugins.json" \
    "$prefix/bin/pluginkit" -r "$app/Contents/PlugIns/TarnveilToken.appex" || true
fi

# NSS loads the module while it changes a database: it must reach no token host then (and
# /dev/null is never a socket folder).
nss() { TARNVEIL_TOKEND=/bin/false XDG_RUNTIME_DIR=/dev/null "$@" </dev/null; }
nss_module="Ovek DNIe"
nss_holds_nothing() {
  local db=$1
  [[ $(nss certutil -L -d "sql:$db" 2>/dev/null | tail -n +5 | grep -c . || true) == 0 ]] || return 1
  ! nss certutil -K -d "sql:$db" >/dev/null 2>&1 || return 1  # "no keys found" is a failure
  [[ $(nss modutil -dbdir "sql:$db" -rawlist 2>/dev/null | grep -c '^library=' || true) == 1 ]]
}
mapfile -t nss_dbs < <(sed -n 's/^n //p' "$manifest")
for db in "${nss_dbs[@]}"; do
  [[ -f "$db/pkcs11.txt" ]] || continue
  if nss modutil -dbdir "sql:$db" -list "$nss_module" >/dev/null 2>&1 &&
     ! nss modutil -dbdir "sql:$db" -delete "$nss_module" -force >/dev/null 2>&1; then
    echo "uninstall.sh: could not take the module out of $db" >&2
  fi
done
mapfile -t nss_made < <(sed -n 's/^N //p' "$manifest")
for db in "${nss_made[@]}"; do
  if [[ -f "$db/cert9.db" ]] && nss_holds_nothing "$db"; then
    rm -f -- "$db/cert9.db" "$db/key4.db" "$db/pkcs11.txt"
  fi
done

mapfile -t files < <(sed -n 's/^f //p' "$manifest")
mapfile -t dirs < <(sed -n 's/^d //p' "$manifest" | awk '{ print length, $0 }' | sort -rn | cut -d' ' -f2-)
for f in "${files[@]}"; do
  rm -f -- "$f"
done
# The bundle goes whole: a self-update may have replaced what the manifest lists.
rm -rf -- "$app"
if [[ $purge == 1 ]]; then
  rm -rf -- "$prefix/share/com.velmora.tarnveil" "$prefix/share/tarnveil-desktop" "$home/.cache/tarnveil-desktop"
fi
left=()
for d in "${dirs[@]}"; do
  rmdir -- "$d" 2>/dev/null || { [[ -d "$d" ]] && left+=("$d"); }
done
if [[ ${#left[@]} -gt 0 ]]; then
  # Folders the install made that hold the user's data now: listed, for a later --purge.
  mkdir -p "$(dirname "$manifest")"
  { printf 'd %s\n' "${left[@]}"; printf 'f %s\n' "$manifest"; } | sort -u >"$manifest"
  echo "Kept the program's data in $prefix/share/com.velmora.tarnveil (scripts/uninstall.sh --purge removes it)"
fi
echo "Removed Ovek from $home ($((SECONDS - started)) s)"
