#!/usr/bin/env bash
# Builds Ovek in Release and installs it for one user, under that user's home only:
#
#   ~/.local/lib/Ovek.app/Contents/MacOS/tarnveil-desktop        the desktop program
#   ~/.local/lib/Ovek.app/Contents/PlugIns/TarnveilToken.appex   the token extension
#   ~/.local/libexec/tarnveil-tokend                              the token host
#   ~/.local/lib/libtarnveil-tokenkit.so*                         the token framework
#   ~/.local/bin/pluginkit                                        the plug-in registry tool
#   ~/.local/lib/pkcs11/libtarnveil-pkcs11.so                     the PKCS#11 module
#   ~/.config/pkcs11/modules/tarnveil-pkcs11.module               its p11-kit registration
#   ~/.pki/nssdb, ~/.mozilla/firefox/<profile>                    the module in the NSS databases
#                                                                 (Chromium's shared one, made when
#                                                                 missing; each Firefox profile's)
#   ~/.local/share/applications/com.velmora.tarnveil.desktop      the desktop entry
#   ~/.local/share/icons/hicolor/*/apps/com.velmora.tarnveil.png  its icons
#
# Every file and every folder it made is listed in the manifest
# ~/.local/share/com.velmora.tarnveil/install-manifest.txt, which scripts/uninstall.sh reads:
# "f <file>", "d <folder>", "n <NSS database folder>" (the module is registered there) and
# "N <NSS database folder>" (the install made that database).
#
#   scripts/install.sh [--home <folder>] [--build <folder>] [--no-build] [-D<var>=<value>...]
#
# --home    install for this home instead of the user's (tests)
# --build   the build folder (default build/release)
# --no-build  install what the build folder holds (built for this home) without building
# --system-pkcs11  refused: see below
# -D        more CMake cache values for the build
set -euo pipefail
source="$(cd "$(dirname "$0")/.." && pwd)"
home=$(getent passwd "$(id -u)" | cut -d: -f6)
build="$source/build/release"
system_pkcs11=0
no_build=0
extra=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --home) home=$(realpath -m "$2"); shift 2 ;;
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --system-pkcs11) system_pkcs11=1; shift ;;
    --no-build) no_build=1; shift ;;
    -D*) extra+=("$1"); shift ;;
    *) echo "usage: scripts/install.sh [--home <folder>] [--build <folder>] [--no-build] [-D<var>=<value>...]" >&2; exit 2 ;;
  esac
done
[[ -n "$home" && "$home" == /* ]] || { echo "install.sh: no home folder for this user" >&2; exit 1; }
# A registration in /etc/pkcs11/modules is read by every user's programs, and this install is
# one user's: its module, and the token host it starts, lie in that user's home.
if [[ $system_pkcs11 == 1 ]]; then
  echo "install.sh: --system-pkcs11 is not offered: /etc/pkcs11/modules is read by every user's" >&2
  echo "  programs, and this install is one user's (its module and the token host it starts are in" >&2
  echo "  $home). Install Ovek as each user who uses the card; as root, name the module to" >&2
  echo "  the program instead:" >&2
  echo "  p11tool --provider $home/.local/lib/pkcs11/libtarnveil-pkcs11.so --list-all-certs" >&2
  exit 2
fi

prefix="$home/.local"
manifest="$prefix/share/com.velmora.tarnveil/install-manifest.txt"
p11_dir="$home/.config/pkcs11/modules"

# The folders that do not exist yet are the install's own: the uninstall removes them again.
declare -A existed=(["$home"]=1)
for d in "$home/.local" "$home/.config" "$home/.pki" "$home/.mozilla"; do
  [[ -d "$d" ]] || continue
  while IFS= read -r -d '' e; do existed["$e"]=1; done < <(find "$d" -maxdepth 7 -type d -print0)
done
new_dirs=()
note_dirs() {
  local d
  for d in "$@"; do
    d=$(dirname "$d")
    # Under the home: not there before the install; elsewhere: not there yet.
    while [[ "$d" != / && -z "${existed[$d]:-}" && ( "$d" == "$home"/* || ! -e "$d" ) ]]; do
      new_dirs+=("$d")
      existed["$d"]=1
      d=$(dirname "$d")
    done
  done
}

# The paths the programs find each other by are fixed at build time: the installed copies.
cd "$source"
[[ $no_build == 1 ]] || cmake --preset release -B "$build" -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_INSTALL_RPATH="$prefix/lib" \
  -DTARNVEIL_PLUGINKIT_PATH="$prefix/bin/pluginkit" \
  -DTARNVEIL_TOKEND_PATH="$prefix/libexec/tarnveil-tokend" \
  -DTARNVEIL_PKCS11_CONFIG_DIR="$p11_dir" \
  "${extra[@]}" >/dev/null
[[ $no_build == 1 ]] || cmake --build "$build" -- -j"${OVEK_JOBS:-$(nproc)}"

components=(desktop token tokenkit pluginkit pkcs11)
for c in "${components[@]}"; do
  # Unchanged files are left as they are, so a second run changes nothing.
  cmake --install "$build" --component "$c" | grep -v -e '^-- Up-to-date:' -e '^-- Install configuration:' || true
done

files=()
for c in "${components[@]}"; do
  while IFS= read -r f || [[ -n "$f" ]]; do files+=("$f"); done <"$build/install_manifest_$c.txt"
done
for f in "${files[@]}"; do
  case $f in
    "$home"/*) ;;
    *) echo "install.sh: $f is outside $home" >&2; exit 1 ;;
  esac
done

note_dirs "${files[@]}" "$manifest"
if [[ $(id -u) -eq 0 ]]; then
  echo "Note: p11-kit reads no user configuration for root, so programs run as root do not see"
  echo "      $p11_dir/tarnveil-pkcs11.module: name the module to them"
  echo "      (p11tool --provider $prefix/lib/pkcs11/libtarnveil-pkcs11.so), or run them as a user"
  echo "      who installed Ovek."
fi

# NSS programs (Chromium, Firefox, the NSS tools) load only the modules their own databases
# list: the module goes into the shared database and into every Firefox profile, under one
# name. The module is loaded while it is registered: it must reach no token host then.
nss_module="Ovek DNIe"
module_path="$prefix/lib/pkcs11/libtarnveil-pkcs11.so"
nss_lines=()
# No host to start, and no socket folder to find one in (/dev/null is never a folder).
nss() { TARNVEIL_TOKEND=/bin/false XDG_RUNTIME_DIR=/dev/null "$@" </dev/null; }
# The profile folders of Firefox (named in profiles.ini, or holding a profile's files).
firefox_profiles() {
  local root="$home/.mozilla/firefox" d
  [[ -d "$root" ]] || return 0
  for d in "$root"/*/; do
    d=${d%/}
    if [[ -f "$d/prefs.js" || -f "$d/cert9.db" || -f "$d/times.json" ]] ||
       grep -qxF "Path=$(basename "$d")" "$root/profiles.ini" 2>/dev/null; then
      printf '%s\n' "$d"
    fi
  done
}
# A running Firefox holds its profile's "lock" link ("address:+pid").
firefox_running_in() {
  local target pid
  target=$(readlink "$1/lock" 2>/dev/null) || return 1
  pid=${target##*+}
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null
}
register_nss() {
  local db=$1 made=0 listed
  if [[ ! -f "$db/cert9.db" ]]; then
    [[ -d "$db" ]] || note_dirs "$db/cert9.db"
    mkdir -p "$db"
    nss certutil -N -d "sql:$db" --empty-password >/dev/null
    made=1
  fi
  listed=$(nss modutil -dbdir "sql:$db" -list "$nss_module" 2>/dev/null | sed -n 's/^Library file: //p' || true)
  if [[ "$listed" != "$module_path" ]]; then
    [[ -z "$listed" ]] || nss modutil -dbdir "sql:$db" -delete "$nss_module" -force >/dev/null
    nss modutil -dbdir "sql:$db" -add "$nss_module" -libfile "$module_path" -force >/dev/null
  fi
  nss_lines+=("n $db")
  [[ $made == 0 ]] || nss_lines+=("N $db")
}
register_nss "$home/.pki/nssdb"
while IFS= read -r profile; do
  if firefox_running_in "$profile"; then
    echo "Firefox is running with the profile $profile: close it and run the install again to add the card there"
    continue
  fi
  register_nss "$profile"
done < <(firefox_profiles)

# The manifest: what this run made, with what earlier runs made (their folders exist now).
mkdir -p "$(dirname "$manifest")"
{
  [[ -f "$manifest" ]] && cat "$manifest"
  for f in "${files[@]}"; do printf 'f %s\n' "$f"; done
  for d in "${new_dirs[@]}"; do printf 'd %s\n' "$d"; done
  for l in "${nss_lines[@]}"; do printf '%s\n' "$l"; done
  printf 'f %s\n' "$manifest"
} | sort -u >"$manifest.new"
if cmp -s "$manifest.new" "$manifest"; then rm "$manifest.new"; else mv "$manifest.new" "$manifest"; fi
echo "Installed Ovek in $prefix/lib/Ovek.app (manifest: $manifest)"
