#!/usr/bin/env bash
# Cross-builds what the 32-bit Windows program links against from Debian's own
# source packages: Qt 5 (qtbase) and OpenSSL 3, for i686-w64-mingw32 with the
# posix thread model. Boost and nlohmann-json are header-only: Debian's headers
# serve, through a folder that holds nothing else (their CMake files would
# otherwise put all of /usr/include into the cross build).
#
# The result lies in a cache folder outside the work tree, named by the two
# source versions and this script's own hash, so a second run finds it at
# once. Prints that folder on standard output; progress goes to standard error.
# REDIVOVOD_WINDOWS_DEPS_CACHE: where the caches lie (default ~/.cache/redivovod).
set -euo pipefail

triple=i686-w64-mingw32
script_hash=$(sha256sum "$0" | cut -c1-12)
cache_root=${REDIVOVOD_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/redivovod}
jobs=$(nproc)

log() { echo "-- $*" >&2; }

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# The source versions of a package that the archive lists, newest first.
source_versions() {
  apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -V -r -u
}

# deb-src twins of the Debian entries of this system's suite, for apt-get source.
add_deb_src() {
  local codename list=/etc/apt/sources.list.d/redivovod-deb-src
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  log "adding deb-src entries for $codename"
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      # Stanzas are separated by blank lines; keep those of this suite.
      awk -v RS= -v ORS='\n\n' -v c="$codename" '
        /(^|\n)Types:[^\n]*deb([ \n]|$)/ && $0 ~ ("(^|\n)Suites:([^\n]* )?" c "([- \n]|$)") {
          sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
    done
  } | $SUDO tee "$list.sources" > /dev/null
  {
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true
  } | awk -v c="$codename" '$1 == "deb" && ($0 ~ (" " c "[- ]")) { $1 = "deb-src"; print }' |
    $SUDO tee "$list.list" > /dev/null
  $SUDO apt-get update -qq >&2
}

qt_versions=$(source_versions qtbase-opensource-src)
ssl_versions=$(source_versions openssl)
if [ -z "$qt_versions" ] || [ -z "$ssl_versions" ]; then
  if ! grep -rqs '^[^#]*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    add_deb_src
  else
    $SUDO apt-get update -qq >&2
  fi
  qt_versions=$(source_versions qtbase-opensource-src)
  ssl_versions=$(source_versions openssl)
fi
[ -n "$qt_versions" ] && [ -n "$ssl_versions" ] || { echo "no Debian source of qtbase or openssl listed" >&2; exit 1; }

mkdir -p "$cache_root"
# One build at a time per cache; a second caller waits and then reuses it.
exec 9> "$cache_root/.lock"
flock 9
work=$(mktemp -d "$cache_root/build.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a step with its output in a log file, shown only when the step fails.
quiet() {
  local name=$1; shift
  "$@" > "$work/$name.log" 2>&1 || { tail -n 60 "$work/$name.log" >&2; echo "$name failed" >&2; return 1; }
}

# Unpacks one source version into $work/<package>-<version>, once; a version
# that the archive lists but does not serve is remembered and passed over.
fetch() {
  local dir="$work/$1-$2"
  [ -d "$dir" ] && return 0
  [ -e "$dir.unavailable" ] && return 1
  mkdir "$dir.tmp"
  if (cd "$dir.tmp" && apt-get source -q "$1=$2" > "$dir.log" 2>&1); then
    mv "$dir.tmp" "$dir"
  else
    log "$1 $2 is listed but cannot be fetched; trying an older version"
    rm -rf "$dir.tmp"
    touch "$dir.unavailable"
    return 1
  fi
}

# The newest pair of versions that is cached or can be fetched. OpenSSL is
# fetched first: it is the smaller download.
dest=
for qt_version in $qt_versions; do
  for ssl_version in $ssl_versions; do
    candidate="$cache_root/windows-$triple-qtbase-$qt_version-openssl-$ssl_version-$script_hash"
    if [ -f "$candidate/.complete" ]; then
      echo "$candidate"
      exit 0
    fi
    if fetch openssl "$ssl_version" && fetch qtbase-opensource-src "$qt_version"; then
      dest=$candidate
      break 2
    fi
  done
done
[ -n "$dest" ] || { echo "no listed source version of qtbase and openssl can be fetched" >&2; exit 1; }

start=$(date +%s)
# Installed in place (Qt keeps its prefix); the stamp written last marks it whole.
rm -rf "$dest"

# The -win32 compilers lack std::thread; Qt appends gcc/g++ to one prefix, so
# a folder of links gives it the posix ones under the plain names.
cross="$work/cross"
mkdir -p "$cross"
for tool in /usr/bin/$triple-*; do
  ln -s "$tool" "$cross/${tool##*/}"
done
ln -sf "/usr/bin/$triple-gcc-posix" "$cross/$triple-gcc"
ln -sf "/usr/bin/$triple-g++-posix" "$cross/$triple-g++"
ln -sf "/usr/bin/$triple-c++-posix" "$cross/$triple-c++"

log "OpenSSL $ssl_version"
cd "$work/openssl-$ssl_version"/openssl-*/
# Debian's position-independent-code patch breaks the x86 assembly for mingw.
patch -R -p1 -s < debian/patches/pic.patch
quiet openssl-configure ./Configure mingw "--cross-compile-prefix=$cross/$triple-" \
  "--prefix=$dest/openssl" --libdir=lib no-tests shared
quiet openssl-build make -j "$jobs"
quiet openssl-install make install_sw

log "Qt $qt_version (qtbase)"
cd "$work/qtbase-opensource-src-$qt_version"/qtbase-opensource-src-*/
# configure builds qmake with make; MAKEFLAGS gives it the cores.
MAKEFLAGS=-j$jobs quiet qt-configure ./configure -xplatform win32-g++ \
  -device-option "CROSS_COMPILE=$cross/$triple-" -prefix "$dest/qt" \
  -opensource -confirm-license -release -shared -nomake examples -nomake tests \
  -opengl desktop -no-dbus -no-openssl -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre \
  -no-sql-sqlite -no-sql-odbc -no-feature-tabletevent
quiet qt-build make -j "$jobs"
quiet qt-install make install

# Header-only libraries: Debian's headers and CMake package files, reached
# through links, so the include folder holds only these two.
headers="$dest/headers"
mkdir -p "$headers/include" "$headers/share/cmake/nlohmann_json"
ln -s /usr/include/boost "$headers/include/boost"
ln -s /usr/include/nlohmann "$headers/include/nlohmann"
for f in /usr/share/cmake/nlohmann_json/*.cmake; do
  ln -s "$f" "$headers/share/cmake/nlohmann_json/"
done

touch "$dest/.complete"
log "Windows dependencies built in $(( $(date +%s) - start )) s: $dest"
echo "$dest"
