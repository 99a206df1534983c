#!/usr/bin/env bash
# Installs the C interface into a scratch prefix, builds the C test program against the
# installed header, archive and package config alone (find_package(ovek), ovek::dnie_ffi,
# no list of libraries of its own), and runs it.
# usage: installed_test.sh <build dir> <C compiler> <test source> <scratch dir> <extra flags>
#                          <cmake> <outside project dir>
set -euo pipefail
build=$1 cc=$2 source=$3 scratch=$4 extra=${5:-} cmake=$6 project=$7

rm -rf "$scratch"
mkdir -p "$scratch"
"$cmake" --install "$build" --component dnie_ffi --prefix "$scratch/prefix" >/dev/null

header=$(find "$scratch/prefix" -name dnie.h)
archive=$(find "$scratch/prefix" -name libdnie_ffi.a)
[[ -n $header && -n $archive ]] || { echo "dnie.h or libdnie_ffi.a not installed" >&2; exit 1; }
# The header, the archive and the package's CMake files: no header of the libraries behind it.
others=$(find "$scratch/prefix" -type f ! -name dnie.h ! -name libdnie_ffi.a \
  ! -path '*/cmake/ovek/*.cmake')
[[ -z $others ]] || { echo "unexpected installed files: $others" >&2; exit 1; }

"$cmake" -S "$project" -B "$scratch/outside" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" -DC_API_TEST_SOURCE="$source" \
  -DCMAKE_C_FLAGS="$extra" -DCMAKE_EXE_LINKER_FLAGS="$extra" >"$scratch/configure.log" ||
  { cat "$scratch/configure.log" >&2; exit 1; }
"$cmake" --build "$scratch/outside" >"$scratch/build.log" || { cat "$scratch/build.log" >&2; exit 1; }
"$scratch/outside/c_api_test"
