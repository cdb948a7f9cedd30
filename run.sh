#!/usr/bin/env bash
# Installs what building and running need (not the tests' peers), builds a
# Release build and starts yxd in the foreground on loopback with the
# example configuration (written into ./example on the first run, reused
# later). Extra arguments go to yxd.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh --run

# build/release with g++, configured as ./bench.sh does it (the two share the
# folder); only yxd and the libraries it links are built.
build=$(YXD_COMPILER=gcc ./scripts/configure-release.sh)
cmake --build "$build" -j "$(nproc)" --target yxd

exe="$build/src/opt/yxd/yxd"
if [ ! -x "$exe" ]; then
  echo "run.sh: the libraries are built, but the yxd daemon itself is not there yet."
  exit 0
fi
./scripts/example-conf.sh "$exe" "$PWD/example"
exec "$exe" -c "$PWD/example/yxd.ini" "$@"
