#!/usr/bin/env bash
# Cross-compiles the OS layer and its tests for 64-bit Windows with MinGW-w64,
# runs the tests under Wine, and checks that the layer compiles for 32-bit
# Windows too. Usage: scripts/test-windows.sh <work-dir>
# Everything it makes (GoogleTest for MinGW, the builds, the Wine prefix)
# stays inside <work-dir>/windows; a second run reuses it.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 <work-dir>" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1/windows"
work=$(cd "$1/windows" && pwd)
jobs=$(nproc)
start=$(date +%s)

export WINEPREFIX="$work/wine-prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installers: nothing here needs them, and they would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

log() { echo "-- $*"; }

# Runs a step with its output in a log file, shown only when the step fails.
quiet() {
  local name=$1; shift
  "$@" > "$work/$name.log" 2>&1 || { cat "$work/$name.log"; echo "$name failed" >&2; return 1; }
}

build_gtest() {
  local bits=$1
  local install="$work/gtest-mingw$bits"
  if [ -f "$install/lib/cmake/GTest/GTestConfig.cmake" ]; then
    return
  fi
  log "GoogleTest for MinGW ($bits-bit)"
  quiet "gtest$bits-configure" cmake -S /usr/src/googletest -B "$work/gtest-build$bits" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-mingw$bits.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=ON \
    -DCMAKE_INSTALL_PREFIX="$install"
  quiet "gtest$bits-build" cmake --build "$work/gtest-build$bits" -j "$jobs" --target install
}

configure() {
  local bits=$1 dir=$2; shift 2
  quiet "configure$bits" cmake -S "$source_dir" -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/toolchain-mingw$bits.cmake" \
    -DCMAKE_BUILD_TYPE=Debug -DREDIVOVOD_PLATFORM_ONLY=ON "$@"
}

build_gtest 64

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  log "Wine prefix"
  quiet wineboot wineboot --init
fi
# One Wine server for the whole run, with Wine's own background processes
# started once here: a test's output pipe then closes as soon as the test
# ends, instead of when those processes go. Any server left by an earlier
# step is let end first.
wineserver -w
wineserver -p < /dev/null > /dev/null 2>&1
quiet wine-start wine cmd.exe /c exit
trap 'wineserver -k 2>/dev/null || true' EXIT

log "64-bit build and tests under Wine"
configure 64 "$work/win64" -DGTest_DIR="$work/gtest-mingw64/lib/cmake/GTest"
cmake --build "$work/win64" -j "$jobs"
(cd "$work/win64" && ctest --output-on-failure -j "$jobs" --timeout 300)

log "32-bit build of the OS layer"
configure 32 "$work/win32" -DBUILD_TESTING=OFF
cmake --build "$work/win32" -j "$jobs" --target redivovod_platform

echo "-- Windows checks passed in $(( $(date +%s) - start )) s"
