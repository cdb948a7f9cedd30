#!/bin/sh
# run_fuzz.sh <fuzzer> <seconds> <work corpus dir> <seed dir>
# Runs one libFuzzer target for a fixed time, starting from its seeds; new
# inputs go to the work directory, never into the source tree.
set -eu
fuzzer=$1 seconds=$2 work=$3 seeds=$4
mkdir -p "$work"
# A target without seeds starts from the work corpus alone.
[ -d "$seeds" ] || seeds=
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# A fixed seed makes a run repeatable: a slower machine explores a prefix of
# the same inputs. YXD_FUZZ_SEED=0 lets libFuzzer pick one for exploring.
exec "$fuzzer" -seed="${YXD_FUZZ_SEED:-1}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
    -max_len=16384 -print_final_stats=1 -artifact_prefix="$work/" "$work" ${seeds:+"$seeds"}
