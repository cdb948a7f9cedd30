#!/usr/bin/env bash
# Installs what is missing, checks the libraries' layering, builds with
# AddressSanitizer and UndefinedBehaviorSanitizer and runs every test; then
# builds the tests that start threads with ThreadSanitizer and runs them.
# Ends with how many tests were skipped, and why.
#   YXD_JOBS             parallel build and test jobs (default: all processors)
#   YXD_TEST_BUILD_DIR   folder of the ASan+UBSan build (default build/test)
#   YXD_TSAN_BUILD_DIR   folder of the ThreadSanitizer build (default build/tsan)
#   YXD_TSAN=0           leave the ThreadSanitizer step out
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
# The libraries' layering first: a cycle fails before anything is built.
python3 scripts/check-layers.py

build=${YXD_TEST_BUILD_DIR:-build/test}
tsan=${YXD_TSAN_BUILD_DIR:-build/tsan}
jobs=${YXD_JOBS:-$(nproc)}
root=$PWD
status=0

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DYXD_SANITIZE=ON -DYXD_TESTS=ON -DYXD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 --output-junit junit.xml) || status=1

if [ "${YXD_TSAN:-1}" != 0 ]; then
  echo "== ThreadSanitizer: the tests that start threads"
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DYXD_TSAN=ON -DYXD_TESTS=ON -DYXD_BENCH=OFF >/dev/null
  cmake --build "$tsan" -j "$jobs" --target yxd_tests
  # The sanitizer's runtime needs an address layout it knows: without address
  # randomisation for these processes (setarch -R) it starts on any kernel.
  (cd "$tsan" && setarch "$(uname -m)" -R ctest -L threads --output-on-failure -j "$jobs" --timeout 600 \
     --output-junit junit.xml) || status=1
fi

echo
python3 "$root/scripts/skip-summary.py" "$build/junit.xml" "ASan+UBSan tests" || true
if [ "${YXD_TSAN:-1}" != 0 ]; then
  python3 "$root/scripts/skip-summary.py" "$tsan/junit.xml" "ThreadSanitizer tests" || true
fi
exit $status
