#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: the plain build,
# the same tests under AddressSanitizer and UndefinedBehaviorSanitizer, the
# fuzz target for a bounded time, and the Windows program cross-built with
# MinGW and tested under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
start=$(date +%s)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" > "$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

mkdir -p build-ci
echo "== plain build"
run_suite build-ci/plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-ci/sanitize -DCMAKE_BUILD_TYPE=Debug -DREDIVOVOD_SANITIZE=ON
if command -v clang++ > /dev/null; then
  echo "== fuzzing the MES lookup through the HTTP client (clang, libFuzzer)"
  CC=clang CXX=clang++ cmake -S . -B build-ci/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DREDIVOVOD_SANITIZE=ON -DREDIVOVOD_FUZZ=ON > build-ci/fuzz.configure.log 2>&1 \
    || { cat build-ci/fuzz.configure.log; exit 1; }
  cmake --build build-ci/fuzz -j "$jobs" --target fuzz_mes_answer write_answer_seeds
  (cd build-ci/fuzz && ctest --output-on-failure -L fuzz)
fi
if [ -x scripts/test-windows.sh ]; then
  echo "== Windows program (MinGW, Wine)"
  REDIVOVOD_LINUX_BUILD=build-ci/plain scripts/test-windows.sh build-ci
fi
echo "== all suites passed in $(( $(date +%s) - start )) s"
