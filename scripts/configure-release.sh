#!/usr/bin/env bash
# Configures the Release build folder that ./run.sh and ./bench.sh share, the
# one way both do it, and prints the folder's path. Both name the same
# compiler, so that neither makes CMake throw the other's cache (and the
# options given on its command line) away; options neither gives stay as an
# earlier configure left them. Extra arguments are further cmake options.
#   YXD_COMPILER            gcc (default: build/release) or clang
#                           (build/release-clang, a folder of its own)
#   YXD_RELEASE_BUILD_DIR   another folder (the configure check uses one)
#   YXD_WERROR              when set: 1 fails the build on compiler warnings, 0 not
#   YXD_SHADOW_INCLUDE      when set: headers searched before the system's
#                           (CI: tests/compat/unguarded-libc; empty: none)
set -euo pipefail
cd "$(dirname "$0")/.."

case ${YXD_COMPILER:-gcc} in
  gcc) cc=gcc cxx=g++ folder=build/release ;;
  clang) cc=clang cxx=clang++ folder=build/release-clang ;;
  *) echo "configure-release.sh: YXD_COMPILER is gcc or clang, not '$YXD_COMPILER'" >&2; exit 2 ;;
esac
build=${YXD_RELEASE_BUILD_DIR:-$folder}
opts=(-DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx -DCMAKE_BUILD_TYPE=Release -DYXD_TESTS=OFF)
if [ -n "${YXD_WERROR+set}" ]; then
  if [ "$YXD_WERROR" != 0 ]; then opts+=(-DYXD_WERROR=ON); else opts+=(-DYXD_WERROR=OFF); fi
fi
[ -n "${YXD_SHADOW_INCLUDE+set}" ] && opts+=("-DYXD_SHADOW_INCLUDE=$YXD_SHADOW_INCLUDE")
cmake -S . -B "$build" -G Ninja "${opts[@]}" "$@" >/dev/null
echo "$build"
