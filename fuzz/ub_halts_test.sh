#!/usr/bin/env bash
# A fuzz build stops at undefined behaviour: a target with a signed overflow, built with the
# compiler and flags of the "fuzz" preset (plus the sanitizers every fuzz target gets) and run
# with the sanitizer options of scripts/fuzz.sh, must end with the report instead of going on.
#   fuzz/ub_halts_test.sh <source dir> <work dir>
set -euo pipefail
src=$1
work=$2
mkdir -p "$work"
read -r compiler flags < <(python3 - "$src/CMakePresets.json" <<'PY'
import json, sys
presets = {p["name"]: p for p in json.load(open(sys.argv[1]))["configurePresets"]}
v = presets["fuzz"]["cacheVariables"]
print(v["CMAKE_CXX_COMPILER"], v.get("CMAKE_CXX_FLAGS", ""))
PY
)
command -v "$compiler" >/dev/null || { echo "no $compiler: skipped"; exit 77; }
# The options the script exports before it runs a target.
eval "$(grep -E '^export (UBSAN|ASAN)_OPTIONS=' "$src/scripts/fuzz.sh")"

cat >"$work/ub.cpp" <<'CPP'
#include <cstddef>
#include <cstdint>
#include <cstdio>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int big = 0x7FFFFFF0 + (size > 0 ? data[0] : 0);
  big += 0x7FFFFFF0;  // signed overflow
  std::printf("went on after the overflow %d\n", big);
  return 0;
}
CPP
printf 'x' >"$work/input"
# shellcheck disable=SC2086
"$compiler" $flags -g -fsanitize=fuzzer,address,undefined -o "$work/ub" "$work/ub.cpp"
set +e
"$work/ub" "$work/input" >"$work/out.txt" 2>&1
status=$?
set -e
grep -q "runtime error" "$work/out.txt" || { cat "$work/out.txt"; echo "no report"; exit 1; }
if [[ $status == 0 ]] || grep -q "went on after the overflow" "$work/out.txt"; then
  cat "$work/out.txt"
  echo "the fuzz build went on after undefined behaviour"
  exit 1
fi
echo "stopped at the report (exit $status)"
