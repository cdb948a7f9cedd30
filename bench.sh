#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks (bench/) in a Release build
# without sanitizers and runs them, one program after the other; each
# compares against its peer in the same run and prints the ratio.
#   ./bench.sh                   build and run every benchmark
#   ./bench.sh NAME...           run only bench_NAME... (e.g. ./bench.sh hash zcomp)
#   ./bench.sh --build-only      build them (and the libraries and yxd), run none
#   ./bench.sh NAME -- ARGS...   ARGS go to each program (e.g. --benchmark_filter=crc)
#   YXD_COMPILER                 gcc (default) or clang
#   YXD_JOBS                     parallel build jobs (default: all processors)
#   YXD_WERROR=1                 fail the build on compiler warnings
#   YXD_SHADOW_INCLUDE=DIR       headers searched before the system's (CI:
#                                tests/compat/unguarded-libc)
# The build folder is build/release, which ./run.sh uses too.
set -euo pipefail
cd "$(dirname "$0")"

build_only=0
names=()
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --build-only) build_only=1 ;;
    --) shift; args=("$@"); break ;;
    -h|--help) sed -n '2,14p' "$0"; exit 0 ;;
    *) names+=("$1") ;;
  esac
  shift
done

case ${YXD_COMPILER:-gcc} in
  gcc) cc=gcc cxx=g++ ;;
  clang) cc=clang cxx=clang++ ;;
  *) echo "bench.sh: YXD_COMPILER is gcc or clang, not '$YXD_COMPILER'" >&2; exit 2 ;;
esac
werror=OFF
[ "${YXD_WERROR:-0}" != 0 ] && werror=ON

./scripts/install-deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx \
  -DCMAKE_BUILD_TYPE=Release -DYXD_TESTS=OFF -DYXD_BENCH=ON -DYXD_WERROR=$werror \
  ${YXD_SHADOW_INCLUDE+"-DYXD_SHADOW_INCLUDE=$YXD_SHADOW_INCLUDE"} >/dev/null
# Everything of the build: the libraries, yxd (which some benchmarks start)
# and the benchmark programs.
cmake --build "$build" -j "${YXD_JOBS:-$(nproc)}"
[ $build_only = 1 ] && exit 0

mapfile -t all < <(find "$build/bench" -type f -name 'bench_*' -perm -u+x | sort)
[ ${#all[@]} -gt 0 ] || { echo "bench.sh: no benchmark programs in $build/bench" >&2; exit 1; }
status=0
ran=0
for exe in "${all[@]}"; do
  name=$(basename "$exe")
  name=${name#bench_}
  if [ ${#names[@]} -gt 0 ]; then
    [[ " ${names[*]} " == *" $name "* ]] || continue
  fi
  echo "== bench_$name"
  "$exe" "${args[@]}" || { echo "bench.sh: bench_$name failed"; status=1; }
  ran=$((ran + 1))
done
[ $ran -gt 0 ] || { echo "bench.sh: no benchmark named ${names[*]}" >&2; exit 1; }
exit $status
