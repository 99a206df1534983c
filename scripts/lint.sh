#!/usr/bin/env bash
# clang-tidy (checks in .clang-tidy) over the C++ sources that changed since a base revision:
# LINT_BASE, else the merge base with main, else the previous commit. Needs a configured
# build folder for compile_commands.json (LINT_BUILD, default build/default).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${LINT_BUILD:-build/default}
tidy=${CLANG_TIDY:-clang-tidy-19}

if [[ -n "${LINT_BASE:-}" ]]; then
  base=$LINT_BASE
elif [[ -n "$(git branch --show-current)" && "$(git branch --show-current)" != main ]] &&
     git rev-parse -q --verify main >/dev/null; then
  base=$(git merge-base HEAD main)
else
  base=$(git rev-parse -q --verify HEAD~1 || true)
fi
if [[ -z "$base" ]]; then
  echo "lint: no base revision, nothing to check"
  exit 0
fi
if [[ ! -f "$build/compile_commands.json" ]]; then
  cmake --preset "$(basename "$build")" >/dev/null
fi

# Only files the build compiles: compile_commands.json lists them.
mapfile -t changed < <(
  { git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.cc'
    git ls-files --others --exclude-standard -- '*.cpp' '*.cc'; } | sort -u)
files=()
for f in "${changed[@]}"; do
  [[ -f "$f" ]] && grep -qF "\"$PWD/$f\"" "$build/compile_commands.json" && files+=("$f")
done
if [[ ${#files[@]} -eq 0 ]]; then
  echo "lint: no changed C++ source since $(git rev-parse --short "$base")"
  exit 0
fi
echo "lint: clang-tidy on ${#files[@]} changed file(s) since $(git rev-parse --short "$base")"
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
printf '%s\n' "${files[@]}" |
  xargs -P "$jobs" -n 4 "$tidy" -p "$build" --quiet 2> >(grep -v '^[0-9]* warnings\? generated' >&2)
echo "lint: clean"
