#!/usr/bin/env bash
# Installs what is missing, checks the libraries' layering, builds with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
# The libraries' layering first: a cycle fails before anything is built.
python3 scripts/check-layers.py

build=${YXD_TEST_BUILD_DIR:-build/test}
jobs=${YXD_JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DYXD_SANITIZE=ON -DYXD_TESTS=ON -DYXD_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 600
