#!/usr/bin/env bash
# The Windows program, cross-built with MinGW-w64 and tested under Wine:
# 1. the OS layer and its tests for 64-bit Windows, linked statically;
# 2. the whole 32-bit program against Qt and OpenSSL cross-built from Debian's
#    sources (scripts/build-windows-deps.sh, cached outside the work tree),
#    its runnable folder, and the tests of the OS layer, shell, HTTP, MES and
#    window code as 32-bit programs under 32-bit Wine;
# 3. the program itself from a copy of that folder, driven from the Linux
#    side (tests/wine): devices, the MES stand-in, its windows and tray.
# Usage: scripts/test-windows.sh <work-dir>
# REDIVOVOD_LINUX_BUILD: a Linux build tree to build the driver in (default
# <work-dir>/windows/linux).
# Everything it makes (GoogleTest for MinGW, the builds, the Wine prefixes,
# an X server of its own) stays inside <work-dir>/windows or ends with the
# script; a second run reuses the builds and prefixes.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 <work-dir>" >&2; exit 2; }
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1/windows"
work=$(cd "$1/windows" && pwd)
jobs=$(nproc)
start=$(date +%s)

export WINEDEBUG=-all
# No Mono or Gecko installers: nothing here needs them, and they would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY WINEPATH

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
    -DGTest_DIR="$work/gtest-mingw$bits/lib/cmake/GTest" "$@"
}

# One Wine server per prefix for its whole part, with Wine's own background
# processes started once: a test's output pipe then closes as soon as the
# test ends, instead of when those processes go. A server left by an earlier
# step is let end first.
start_wine() {
  export WINEPREFIX=$1 WINEARCH=$2
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    log "Wine prefix ($WINEARCH)"
    quiet "wineboot-$WINEARCH" wineboot --init
    wineserver -w
    "${@:3}"
  fi
  wineserver -w
  wineserver -p < /dev/null > /dev/null 2>&1
  quiet "wine-start-$WINEARCH" wine cmd.exe /c exit
}

stop_wine() {
  if [ -n "${WINEPREFIX:-}" ]; then
    wineserver -k 2>/dev/null || true
  fi
}

xvfb_pid=
cleanup() {
  stop_wine
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

log "64-bit OS layer and its tests under Wine"
build_gtest 64
start_wine "$work/wine-prefix" win64
configure 64 "$work/win64" -DCMAKE_BUILD_TYPE=Debug -DREDIVOVOD_PLATFORM_ONLY=ON
cmake --build "$work/win64" -j "$jobs"
(cd "$work/win64" && ctest --output-on-failure -j "$jobs" --timeout 300)
stop_wine

log "32-bit program and its tests under Wine"
deps=$("$source_dir/scripts/build-windows-deps.sh")
build_gtest 32
# CMake keeps what it found in a dependency folder: another folder (new
# versions, a changed script) needs a fresh configuration.
if [ "$(cat "$work/win32.deps" 2>/dev/null)" != "$deps" ]; then
  rm -f "$work/win32/CMakeCache.txt"
  echo "$deps" > "$work/win32.deps"
fi
configure 32 "$work/win32" -DCMAKE_BUILD_TYPE=Release -DREDIVOVOD_WINDOWS_DEPS="$deps"

# Test programs find the Qt, OpenSSL and C++ runtime DLLs through WINEPATH
# (Wine's Z: drive is the Linux root); the program folder holds its own.
runtime=$(dirname "$(i686-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
export WINEPATH="Z:$deps/qt/bin;Z:$deps/openssl/bin;Z:$runtime;Z:/usr/i686-w64-mingw32/lib"

# An X server of its own, for the windows of the program's own runs; the
# tests use Qt's offscreen plug-in. Wine drops QT_* variables of the Linux
# environment, so the prefix's user environment sets it.
exec 8< <(Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp 2> "$work/xvfb.log")
xvfb_pid=$!
read -r -t 20 display <&8 || { cat "$work/xvfb.log"; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"
set_offscreen() { quiet reg-offscreen wine reg add 'HKCU\Environment' /v QT_QPA_PLATFORM /d offscreen /f; }
start_wine "$work/wine-prefix32" win32 set_offscreen
# Test discovery runs the test programs under Wine while they are built.
cmake --build "$work/win32" -j "$jobs"
(cd "$work/win32" && ctest --output-on-failure -j "$jobs" --timeout 300)

log "the program under Wine, driven from Linux"
linux_build=${REDIVOVOD_LINUX_BUILD:-$work/linux}
if [ ! -f "$linux_build/CMakeCache.txt" ]; then
  quiet configure-linux cmake -S "$source_dir" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$linux_build" -j "$jobs" --target test_wine_program
REDIVOVOD_WINE_PROGRAM_DIR="$work/win32/program" \
REDIVOVOD_WINE_FAKE_TOOL="$work/win32/tests/wine/fake_tool.exe" \
REDIVOVOD_WINE_FAKE_LIBUSB="$work/win32/tests/wine/libusb0.dll" \
REDIVOVOD_WINE_SHOTS="$work" \
  "$linux_build/tests/wine/test_wine_program"

echo "-- Windows checks passed in $(( $(date +%s) - start )) s"
