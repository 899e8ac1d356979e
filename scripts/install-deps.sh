#!/usr/bin/env bash
# Installs every Debian 12 package the project needs. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev qtbase5-dev-tools
  libboost-dev libssl-dev nlohmann-json3-dev
  libusb-dev libusb-1.0-0-dev libusb-0.1-4 libusb-1.0-0
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcurl4-openssl-dev clang libclang-rt-dev
  xvfb xauth x11-utils xdotool imagemagick fonts-wqy-microhei fonts-inconsolata dbus-daemon
  adb fastboot openssl ca-certificates
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 libz-mingw-w64-dev wine wine64 wine32:i386
  dpkg-dev perl python3 make patch locales
)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
# The 32-bit Windows program runs under 32-bit Wine.
added_arch=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
  added_arch=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ] || [ $added_arch -ne 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${missing[@]}"
fi

# Locales of the packaging tests: the installer script is written in the
# locale's character set.
have_locale() { locale -a 2>/dev/null | grep -qix "$1"; }
have_locale en_US.iso88591 || $SUDO localedef -i en_US -f ISO-8859-1 en_US.ISO-8859-1
have_locale zh_CN.gb18030 || $SUDO localedef -i zh_CN -f GB18030 zh_CN.GB18030
