#!/usr/bin/env bash
# Installs every Debian package that building, testing and running yxd needs.
# Idempotent: runs apt-get only when a package is missing.
set -euo pipefail

packages=(
  # build
  build-essential g++ cmake ninja-build pkg-config
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 xxd iproute2 bsdextrautils libssl-dev gettext-base attr tshark tzdata
  # fuzz targets (libFuzzer)
  clang libclang-rt-14-dev
  # hashing: XXH3 library, and peers the tests compare against
  libxxhash-dev xxhash rhash openssl zlib1g-dev python3-crcmod gcc-multilib g++-multilib
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root to install packages" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
