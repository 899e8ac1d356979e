#!/usr/bin/env bash
# Installs what is needed, builds the program and starts the tray tool.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target Redivovod
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/program/Redivovod "$@"
fi
echo "No display: starting under Xvfb." >&2
exec xvfb-run -a build/program/Redivovod "$@"
