#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks (bench/) in a Release build
# without sanitizers and runs them, one program after the other; each
# compares against its peer in the same run and prints the ratio.
#   ./bench.sh                   build and run every benchmark
#   ./bench.sh NAME...           build and run only bench_NAME... (e.g. ./bench.sh hash zcomp)
#   ./bench.sh --build-only      build them all (and the libraries and yxd), run none
#   ./bench.sh NAME -- ARGS...   ARGS go to each program (e.g. --benchmark_filter=crc)
#   YXD_COMPILER                 gcc (default) or clang
#   YXD_JOBS                     parallel build jobs (default: all processors)
#   YXD_WERROR=1                 fail the build on compiler warnings (0: not;
#                                unset: as the folder was configured before)
#   YXD_SHADOW_INCLUDE=DIR       headers searched before the system's (CI:
#                                tests/compat/unguarded-libc)
# The build folder is build/release, which ./run.sh shares (configured by
# scripts/configure-release.sh for both); clang builds in build/release-clang.
set -euo pipefail
cd "$(dirname "$0")"

build_only=0
names=()
args=()
while [ $# -gt 0 ]; do
  case $1 in
    --build-only) build_only=1 ;;
    --) shift; args=("$@"); break ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) names+=("$1") ;;
  esac
  shift
done

./scripts/install-deps.sh
build=$(./scripts/configure-release.sh -DYXD_BENCH=ON)
jobs=${YXD_JOBS:-$(nproc)}
if [ $build_only = 1 ] || [ ${#names[@]} = 0 ]; then
  # Everything of the build: the libraries, yxd (which some benchmarks
  # start) and the benchmark programs.
  cmake --build "$build" -j "$jobs"
else
  # Only the programs named, and what they need (yxd for those that start it).
  targets=()
  for n in "${names[@]}"; do
    ninja -C "$build" -t query "bench_$n" >/dev/null 2>&1 ||
      { echo "bench.sh: no benchmark named $n" >&2; exit 1; }
    targets+=("bench_$n")
  done
  cmake --build "$build" -j "$jobs" --target "${targets[@]}"
fi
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
