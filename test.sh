#!/usr/bin/env bash
# Installs what is missing, checks the libraries' layering, builds with
# AddressSanitizer and UndefinedBehaviorSanitizer (clang: the libFuzzer targets
# are linked in the same build) and runs every test, then each fuzz target for
# a fixed time; builds the tests that start threads with ThreadSanitizer (at
# the lowest priority, beside the tests and fuzz runs) and then runs them. Ends with how many cases were skipped and why, the number of
# CTest entries, and the wall and CPU time of each phase.
#   YXD_COMPILER         clang (default) or gcc; gcc builds no fuzz targets
#   YXD_JOBS             parallel build jobs and fuzz runs (default: all
#                        processors)
#   YXD_TEST_JOBS        tests run at once (default: YXD_JOBS; the few cases
#                        that run long start first)
#   YXD_TEST_BUILD_DIR   folder of the ASan+UBSan build (default build/test,
#                        build/test-gcc with gcc)
#   YXD_TSAN_BUILD_DIR   folder of the ThreadSanitizer build (default build/tsan,
#                        build/tsan-gcc with gcc)
#   YXD_TSAN=0           leave the ThreadSanitizer step out
#   YXD_WERROR=1         fail the build on compiler warnings
set -uo pipefail
cd "$(dirname "$0")"
root=$PWD

compiler=${YXD_COMPILER:-clang}
case $compiler in
  clang) cc=clang cxx=clang++ suffix= ;;
  gcc) cc=gcc cxx=g++ suffix=-gcc ;;
  *) echo "test.sh: YXD_COMPILER is clang or gcc, not '$compiler'" >&2; exit 2 ;;
esac
build=${YXD_TEST_BUILD_DIR:-build/test$suffix}
tsan=${YXD_TSAN_BUILD_DIR:-build/tsan$suffix}
jobs=${YXD_JOBS:-$(nproc)}
test_jobs=${YXD_TEST_JOBS:-$jobs}
werror=OFF
[ "${YXD_WERROR:-0}" != 0 ] && werror=ON
status=0

# phase <title> <command...>: runs one step, notes its wall time and the CPU
# time (user+sys) of the processes it ran, and remembers a failure.
summary=()
cpu_ticks() { local s; read -r -a s < /proc/$$/stat; echo $(( s[15] + s[16] )); }
hz=$(getconf CLK_TCK)
start=$EPOCHREALTIME
start_cpu=$(cpu_ticks)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
times_line() { # <title> <start> <end> <start ticks> <end ticks>
  awk -v t="$1" -v w0="$2" -v w1="$3" -v c0="$4" -v c1="$5" -v hz="$hz" \
    'BEGIN { printf "  %-22s %8.1f s wall %8.1f s CPU", t, w1 - w0, (c1 - c0) / hz }'
}
phase() {
  local title=$1 t0=$EPOCHREALTIME c0 rc=0
  shift
  c0=$(cpu_ticks)
  "$@" || rc=$?
  local c1 t1=$EPOCHREALTIME
  c1=$(cpu_ticks)
  summary+=("$(times_line "$title" "$t0" "$t1" "$c0" "$c1")$([ $rc = 0 ] || echo "  (failed)")")
  [ $rc = 0 ] || status=1
  return $rc
}
# entries <build folder> <ctest label options...>: how many CTest entries.
entries() {
  local dir=$1
  shift
  (cd "$dir" && setarch "$(uname -m)" -R ctest -N "$@" 2>/dev/null | sed -n 's/^Total Tests: //p')
}

configure() { # configure <folder> <cmake options...>
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx \
    -DCMAKE_BUILD_TYPE=Debug -DYXD_WERROR=$werror -DYXD_BENCH=OFF "$@" >/dev/null
}
build_tests() {
  configure "$build" -DYXD_SANITIZE=ON -DYXD_TESTS=ON && cmake --build "$build" -j "$jobs"
}
# Each entry writes GoogleTest's XML report into <folder>/test-xml; the skip
# summary reads them.
run_tests() {
  (cd "$build" && ctest -LE fuzz --output-on-failure -j "$test_jobs" --timeout 600 \
     --output-junit junit.xml)
}
run_fuzz() {
  (cd "$build" && ctest -L fuzz --output-on-failure -j "$jobs" --timeout 600 \
     --output-junit junit-fuzz.xml)
}
build_tsan() {
  configure "$tsan" -DYXD_TSAN=ON -DYXD_TESTS=ON && cmake --build "$tsan" -j "$jobs" --target yxd_tests
}
# The sanitizer's runtime needs an address layout it knows: without address
# randomisation for these processes (setarch -R) it starts on any kernel.
run_tsan() {
  (cd "$tsan" && setarch "$(uname -m)" -R ctest -L threads --output-on-failure -j "$test_jobs" \
     --timeout 600 --output-junit junit.xml)
}

# Reports of an earlier run go first.
rm -rf "$build/test-xml" "$build/junit.xml" "$build/junit-fuzz.xml" "$tsan/test-xml" "$tsan/junit.xml"
phase "install" ./scripts/install-deps.sh || exit 1
# The libraries' layering first: a cycle fails before anything is built.
phase "layer check" python3 scripts/check-layers.py || exit 1
# run.sh and bench.sh share build/release: neither configure may undo the other's.
phase "configure check" ./scripts/check-configure.sh
tsan_log=$build/tsan-build.log
tsan_pid=
if phase "build" build_tests; then
  # The ThreadSanitizer build goes on beside the tests at the lowest
  # priority: it takes only the processor time that tests waiting on their
  # peers leave idle, and its phase below waits for what is left of it.
  if [ "${YXD_TSAN:-1}" != 0 ]; then
    (renice -n 19 -p "$BASHPID" >/dev/null && build_tsan) >"$tsan_log" 2>&1 &
    tsan_pid=$!
  fi
  echo "== tests ($(entries "$build" -LE fuzz) CTest entries)"
  phase "tests" run_tests
  fuzz_entries=$(entries "$build" -L fuzz)
  if [ "${fuzz_entries:-0}" -gt 0 ]; then
    echo "== fuzz targets, $(sed -n 's/^YXD_FUZZ_SECONDS:STRING=//p' "$build/CMakeCache.txt") s each"
    phase "fuzz runs" run_fuzz
  fi
fi
if [ "${YXD_TSAN:-1}" != 0 ]; then
  echo "== ThreadSanitizer: the tests that start threads"
  if [ -n "$tsan_pid" ]; then
    tsan_wait() { local rc=0; wait "$tsan_pid" || rc=$?; cat "$tsan_log"; return $rc; }
    phase "TSan build" tsan_wait && phase "TSan tests" run_tsan
  else
    phase "TSan build" build_tsan && phase "TSan tests" run_tsan
  fi
fi

echo
echo "== Summary"
python3 "$root/scripts/skip-summary.py" "$build/test-xml" "ASan+UBSan tests" || true
[ "${YXD_TSAN:-1}" != 0 ] &&
  { python3 "$root/scripts/skip-summary.py" "$tsan/test-xml" "ThreadSanitizer tests" || true; }
echo "CTest entries: $(entries "$build" -LE fuzz) ASan+UBSan (one per test suite, or per case" \
     "that runs alone), $(entries "$build" -L fuzz) fuzz runs$([ "${YXD_TSAN:-1}" != 0 ] &&
     echo ", $(entries "$tsan" -L threads) ThreadSanitizer")"
echo "Times ($compiler, $jobs jobs, $test_jobs tests at once; load average $load_start at the start," \
     "$(cut -d' ' -f1-3 /proc/loadavg) at the end):"
printf '%s\n' "${summary[@]}"
times_line "whole run" "$start" "$EPOCHREALTIME" "$start_cpu" "$(cpu_ticks)"
echo
# The closing line: CTest entries of every run, by outcome.
failed_phases=$(printf '%s\n' "${summary[@]}" | sed -n 's/^  \(.*[^ ]\) \{1,\}[0-9.]* s wall.*(failed)$/\1/p' | paste -sd, -)
python3 - "$failed_phases" "$build/junit.xml" "$build/junit-fuzz.xml" "$tsan/junit.xml" <<'PY'
import os, sys, xml.etree.ElementTree as ET
n = {"passed": 0, "failed": 0, "skipped": 0}
for path in sys.argv[2:]:
    if not os.path.exists(path):
        continue
    for case in ET.parse(path).getroot().iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            n["failed"] += 1
        elif case.find("skipped") is not None:
            n["skipped"] += 1
        else:
            n["passed"] += 1
phases = f"; failed phases: {sys.argv[1]}" if sys.argv[1] else ""
print(f"test.sh: {n['passed']} passed, {n['failed']} failed, {n['skipped']} skipped{phases}")
PY
exit $status
