#!/usr/bin/env bash
# Installs the Debian packages yxd needs. Idempotent: runs apt-get only when
# a package is missing.
#
#   scripts/install-deps.sh         everything: building, running, and the
#                                   tests, benchmarks, fuzz targets and the
#                                   peers they run (test.sh)
#   scripts/install-deps.sh --run   only what building yxd and running it
#                                   need (run.sh)
set -euo pipefail

scope=all
case "${1:-}" in
  "") ;;
  --run) scope=run ;;
  *) echo "usage: $0 [--run]" >&2; exit 2 ;;
esac

# Building yxd and running it.
run_packages=(
  # build
  build-essential g++ cmake ninja-build pkg-config ccache lld
  # libraries: TLS and the sector cipher's portable AES (OpenSSL 3), XXH3,
  # LZ4, zlib (VMDK grains), the image libraries (EWF, VHD/VHDX, VMDK, QCOW,
  # split raw), transfers (URL block devices), JSON documents (virtual
  # devices), rsync-style jobs, regular expressions in linear time (RE2)
  libssl-dev libxxhash-dev liblz4-dev zlib1g-dev
  libewf-dev libvhdi-dev libvmdk-dev libqcow-dev libsmraw-dev
  libcurl4-openssl-dev libjson-c-dev librsync-dev libre2-dev
  # programs yxd runs: qemu-nbd and qemu-img for the images only qemu reads,
  # smartctl for the S.M.A.R.T. request, blkid for volume labels, sh and
  # bash for remote shells; openssl for the example configuration of run.sh
  qemu-utils smartmontools util-linux bash dash openssl
)

# The tests, benchmarks and fuzz targets, and the peers they compare with.
test_packages=(
  # tests and benchmarks (the tests' regular expressions use RE2, a run package)
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 xxd iproute2 bsdextrautils gettext-base attr tshark tzdata rsyslog
  # fuzz targets (libFuzzer)
  clang libclang-rt-14-dev
  # network: the peers the transport tests run on loopback
  iperf3 tinyproxy microsocks dante-server
  # hashing: peers the tests compare against
  xxhash rhash python3-crcmod gcc-multilib g++-multilib
  # protocol: python3's LZ4 binding the wire tests compare against
  python3-lz4
  # compressed block images: the lz4 command line their benchmark compares with
  lz4
  # block layer: the cipher's peer and the partition-table makers
  python3-cryptography fdisk gdisk parted
  # software RAID: the md tool, which reads the superblocks the tests write
  mdadm
  # the peers that make and check images
  ewf-tools
  # read benchmark peers (each started privately on loopback) and the profiler
  nbdkit libnbd-bin nbd-server openssh-server openssh-client linux-perf
  # URL block devices: the web and FTP servers the tests and the benchmark
  # read from
  curl lighttpd python3-pyftpdlib python3-openssl
  # terminal tests
  tmux
  # the peers the JSONPath and device-listing tests compare against
  jq
  # rsync-style jobs: rdiff as the peer
  rdiff
  # debug console and shell: the web and socket peers, the browser that
  # drives the console page (through playwright-core from npm, below)
  chromium wireshark-common nodejs
)

packages=("${run_packages[@]}")
if [ "$scope" = all ]; then
  packages+=("${test_packages[@]}")
fi
# Debian's npm, only where the installed Node.js brings no npm of its own.
if [ "$scope" = all ]; then
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi

# playwright-core drives the system's chromium; it downloads no browser.
node_dir=/usr/local/lib/yxd-node
install_node_modules() {
  [ "$scope" = all ] || return 0
  if [ ! -f "$node_dir/node_modules/playwright-core/package.json" ]; then
    echo "install-deps: installing playwright-core into $node_dir"
    mkdir -p "$node_dir"
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --prefix "$node_dir" --no-audit --no-fund \
      --silent playwright-core@1 >/dev/null
  fi
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  install_node_modules
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: run as root to install packages" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Test peers come as packages with system services; the tests start their own
# instances, so keep the package scripts from starting the system ones.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
# Several builds may install at once: wait for the package lock instead of failing.
apt-get -o DPkg::Lock::Timeout=900 update -qq
apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
install_node_modules
