#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while
# (FUZZ_SECONDS, default 60). A crash, over-read or leak stops the run with
# the reproducer left in the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD_DIR:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-3}"
for t in "$build"/*_fuzz; do
  name=$(basename "$t")
  mkdir -p "$build/corpus/$name"
  echo "== $name (${seconds}s)"
  if ! (cd "$build" && "./$name" -max_total_time="$seconds" -max_len=4096 \
         -print_final_stats=1 "corpus/$name" >"$name.log" 2>&1); then
    cat "$build/$name.log"
    exit 1
  fi
  grep -E 'stat::number_of_executed_units|Done' "$build/$name.log" || true
done
