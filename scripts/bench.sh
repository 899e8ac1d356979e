#!/usr/bin/env bash
# Builds the benchmarks in an optimised build and runs every one found in
# bench/. Arguments are handed to each benchmark (e.g. --idle-seconds 60).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir"
status=0
for bench in "$dir"/bench/*/bench_*; do
  [ -f "$bench" ] && [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" "$@" || status=1
done
exit $status
