#!/usr/bin/env bash
# The Release folder that ./run.sh and ./bench.sh share survives either order:
# configures a scratch folder the way run.sh does (scripts/configure-release.sh
# with g++), then the way bench.sh does (-DYXD_BENCH=ON), then run.sh's way
# again, and fails when CMake threw its cache away, an option got lost, or
# run.sh's configure changed what bench.sh's build compiles.
set -uo pipefail
cd "$(dirname "$0")/.."
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export YXD_RELEASE_BUILD_DIR=$scratch/release
unset YXD_WERROR YXD_SHADOW_INCLUDE
fail=0
step() { # step <name> <configure-release.sh options...>
  local name=$1 out
  shift
  if ! out=$(YXD_COMPILER=gcc ./scripts/configure-release.sh "$@" 2>&1 >/dev/null); then
    echo "check-configure: the $name configure failed: $out"
    fail=1
  elif grep -qiE 'cache to be deleted|changed variables' <<<"$out"; then
    echo "check-configure: the $name configure threw the cache away: $out"
    fail=1
  fi
}
cached() { sed -n "s/^$1:[A-Z]*=//p" "$YXD_RELEASE_BUILD_DIR/CMakeCache.txt"; }
expect() { # expect <when> <variable> <value> (a program: its file name)
  local got
  got=$(cached "$2")
  [ "${3#/}" = "$3" ] && [[ $2 == *_COMPILER ]] && got=${got##*/}
  [ "$got" = "$3" ] || { echo "check-configure: after $1, $2 is '$got', not '$3'"; fail=1; }
}

step "run.sh"
expect "run.sh" YXD_TESTS OFF
expect "run.sh" CMAKE_BUILD_TYPE Release
expect "run.sh" CMAKE_CXX_COMPILER g++
step "bench.sh" -DYXD_BENCH=ON
expect "run.sh, bench.sh" YXD_BENCH ON
expect "run.sh, bench.sh" YXD_TESTS OFF
expect "run.sh, bench.sh" CMAKE_CXX_COMPILER g++
ninja_before=$(md5sum <"$YXD_RELEASE_BUILD_DIR/build.ninja")
step "second run.sh"
expect "run.sh, bench.sh, run.sh" YXD_BENCH ON
[ "$(md5sum <"$YXD_RELEASE_BUILD_DIR/build.ninja")" = "$ninja_before" ] ||
  { echo "check-configure: run.sh's configure changed bench.sh's build"; fail=1; }
[ $fail = 0 ] && echo "check-configure: run.sh and bench.sh share build/release in either order"
exit $fail
