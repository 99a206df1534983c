#!/usr/bin/env bash
# Installs the C interface into a scratch prefix, builds the C test program
# against the installed header and archive alone, and runs it.
# usage: installed_test.sh <build dir> <C compiler> <test source> <scratch dir> [extra flags]
set -euo pipefail
build=$1 cc=$2 source=$3 scratch=$4 extra=${5:-}

rm -rf "$scratch"
mkdir -p "$scratch"
cmake --install "$build" --component dnie_ffi --prefix "$scratch/prefix" >/dev/null

header=$(find "$scratch/prefix" -name dnie.h)
archive=$(find "$scratch/prefix" -name libdnie_ffi.a)
[[ -n $header && -n $archive ]] || { echo "dnie.h or libdnie_ffi.a not installed" >&2; exit 1; }
# Only the header and the archive: nothing else is needed to build against it.
files=$(find "$scratch/prefix" -type f | wc -l)
[[ $files -eq 2 ]] || { echo "expected 2 installed files, found $files" >&2; exit 1; }

# shellcheck disable=SC2086
"$cc" -std=c11 -pedantic -Wall -Wextra -Werror $extra \
  -I"$(dirname "$header")" "$source" "$archive" \
  -lcrypto -lz -lpcsclite -lstdc++ -lpthread -o "$scratch/c_api_test"
"$scratch/c_api_test"
