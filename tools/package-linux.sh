#!/usr/bin/env bash
# Packaging tool for Linux, started by "Redivovod --build".
#
# Builds the program from this source tree (Release, Ninja) and writes the
# standalone folder <output-dir>/<name>.dist: the program, the shared
# libraries it needs in lib/ (found through the program's RPATH
# $ORIGIN/lib), and the Qt plug-ins in the program's Qt plug-in folder.
# Base system libraries (C runtime, X11/xcb, OpenGL, fontconfig, D-Bus, ...)
# are left to the target machine.
#
# When the input program lies in the "program" folder of a CMake build tree,
# that build's REDIVOVOD_* settings are used for the packaged program too.
#
# The build folder is a temporary one unless --build-dir (or the environment
# variable REDIVOVOD_PACKAGING_BUILD_DIR) names one to keep and reuse.
set -euo pipefail

me=package-linux.sh
usage() {
  cat <<EOF
usage: $me --standalone --enable-qt --output-dir=DIR [options] PROGRAM_FILE

  --standalone             one folder with the program and what it needs
  --enable-qt              bundle the Qt libraries and plug-ins
  --windowed               no console (Linux programs have none of their own)
  --icon=FILE              program icon (Windows resource; not used on Linux)
  --product-name=TEXT      version information (Windows resource; not used on Linux)
  --file-description=TEXT  version information (Windows resource; not used on Linux)
  --product-version=TEXT   version information (Windows resource; not used on Linux)
  --copyright=TEXT         version information (Windows resource; not used on Linux)
  --output-dir=DIR         where <name>.dist is written
  --build-dir=DIR          build folder to keep and reuse
  --source-dir=DIR         source tree (default: the one holding this tool)
  PROGRAM_FILE             the program file path; its base name names the output
EOF
}
die() { echo "$me: $*" >&2; exit 1; }

standalone=0 enable_qt=0 output_dir= input=
build_dir=${REDIVOVOD_PACKAGING_BUILD_DIR:-}
source_dir=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
while (($#)); do
  case $1 in
    --standalone) standalone=1 ;;
    --enable-qt) enable_qt=1 ;;
    --windowed | --icon=* | --product-name=* | --file-description=* | --product-version=* | --copyright=*) ;;
    --output-dir=*) output_dir=${1#*=} ;;
    --build-dir=*) build_dir=${1#*=} ;;
    --source-dir=*) source_dir=${1#*=} ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; die "unknown option: $1" ;;
    *) [[ -z $input ]] || die "more than one program file: $input, $1"; input=$1 ;;
  esac
  shift
done
[[ -n $input && -n $output_dir ]] || { usage >&2; exit 2; }
((standalone)) || die "only --standalone output is supported"
((enable_qt)) || die "the program is a Qt program: --enable-qt is needed"
[[ -f $source_dir/CMakeLists.txt ]] || die "no source tree at $source_dir"
[[ -d $output_dir ]] || die "output folder $output_dir does not exist"

name=$(basename -- "$input")
name=${name%.*}
dist=$output_dir/$name.dist

if [[ -z $build_dir ]]; then
  build_dir=$(mktemp -d "${TMPDIR:-/tmp}/redivovod-package.XXXXXX")
  trap 'rm -rf -- "$build_dir"' EXIT
fi

# Settings of the build that made the input program, if it came from one.
settings=()
origin_cache=$(dirname -- "$(dirname -- "$(readlink -f -- "$input" 2>/dev/null || echo "$input")")")/CMakeCache.txt
if [[ -f $origin_cache ]]; then
  while IFS= read -r line; do
    settings+=("-D$line")
  done < <(grep -E '^REDIVOVOD_[A-Z_]+:STRING=' "$origin_cache" || true)
fi

echo "$me: building $name from $source_dir in $build_dir"
cmake -S "$source_dir" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DREDIVOVOD_SANITIZE=OFF -DREDIVOVOD_PLATFORM_ONLY=OFF \
  -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON '-DCMAKE_INSTALL_RPATH=$ORIGIN/lib' \
  -DCMAKE_EXE_LINKER_FLAGS=-Wl,--disable-new-dtags \
  "${settings[@]}" >/dev/null
cmake --build "$build_dir" --target Redivovod

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"; }
plugin_folder=$(cache_value REDIVOVOD_QT_PLUGIN_FOLDER)
[[ -n $plugin_folder ]] || die "the build names no Qt plug-in folder"
# Qt 5's tools, whichever Qt qtchooser would pick by default.
qt_plugins=$(QT_SELECT=qt5 qtpaths --plugin-dir 2>/dev/null || QT_SELECT=qt5 qmake -query QT_INSTALL_PLUGINS 2>/dev/null || true)
[[ -d $qt_plugins ]] || die "Qt plug-ins not found"

mkdir -p "$dist/lib" "$dist/$plugin_folder"
# The binary is replaced, not written over: a running copy keeps its file.
cp -f --remove-destination "$build_dir/program/Redivovod" "$dist/Redivovod"

# Libraries that belong to the target machine's base system.
system_libs='^(linux-vdso|ld-linux.*|libc|libm|libdl|libpthread|librt|libresolv|libutil|libgcc_s|libstdc\+\+'
system_libs+='|libGL|libGLX|libGLdispatch|libEGL|libOpenGL|libdrm|libgbm|libvulkan|libwayland-.*'
system_libs+='|libX.*|libxcb.*|libxkbcommon.*|libSM|libICE|libfontconfig|libfreetype|libexpat|libz'
system_libs+='|libdbus-1|libsystemd|libudev|libglib-2\.0|libgthread-2\.0|libgobject-2\.0|libgio-2\.0'
system_libs+='|libgmodule-2\.0|libharfbuzz.*|libgraphite2|libpcre2-8|libffi|libselinux|libmount|libblkid'
system_libs+='|libuuid|libbsd|libmd|libcap|libgcrypt|libgpg-error|liblzma|liblz4|libzstd|libbrotli.*'
system_libs+='|libbz2|libpng16|libjpeg|libmtdev|libinput|libevdev|libwacom|libgudev-1\.0)\.so'

# Copies the libraries that $1 needs, apart from the base system, into lib/.
bundle_libraries() {
  local soname path
  while read -r soname path; do
    [[ $soname =~ $system_libs ]] && continue
    [[ $path == "not" ]] && die "$1 needs $soname, which is not installed"
    cp -fL "$path" "$dist/lib/$soname"
  done < <(ldd "$1" | awk '$2 == "=>" { print $1, $3 }')
}

bundle_libraries "$dist/Redivovod"
plugins=(platforms/libqxcb.so platforms/libqoffscreen.so platforms/libqminimal.so
         xcbglintegrations imageformats iconengines platforminputcontexts)
for p in "${plugins[@]}"; do
  [[ -e $qt_plugins/$p ]] || continue
  mkdir -p "$dist/$plugin_folder/$(dirname "$p")"
  cp -rfL "$qt_plugins/$p" "$dist/$plugin_folder/$(dirname "$p")/"
done
while IFS= read -r -d '' plugin; do
  bundle_libraries "$plugin"
done < <(find "$dist/$plugin_folder" -name '*.so' -print0)

echo "$me: wrote $dist"
