#!/usr/bin/env bash
# Builds the 32-bit Windows program and its runnable folder with MinGW-w64,
# against Qt and OpenSSL cross-built from Debian's sources (cached outside
# the work tree, see scripts/build-windows-deps.sh).
# Usage: scripts/build-windows.sh [<build-dir>]   (default: build-windows)
# Prints the folder: <build-dir>/program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=${1:-build-windows}
deps=$(scripts/build-windows-deps.sh)
# CMake keeps what it found in a dependency folder: another one needs a
# fresh configuration.
mkdir -p "$build"
if [ "$(cat "$build/windows-deps.txt" 2>/dev/null)" != "$deps" ]; then
  rm -f "$build/CMakeCache.txt"
  echo "$deps" > "$build/windows-deps.txt"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake \
  -DCMAKE_BUILD_TYPE=Release -DREDIVOVOD_WINDOWS_DEPS="$deps" -DBUILD_TESTING=OFF > "$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target Redivovod >&2
echo "$build/program"
