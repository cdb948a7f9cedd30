#!/usr/bin/env bash
# Installs every Debian package that building, testing and running yxd needs.
# Idempotent: runs apt-get only when a package is missing.
set -euo pipefail

packages=(
  # build
  build-essential g++ cmake ninja-build pkg-config ccache lld
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 xxd iproute2 bsdextrautils gettext-base attr tshark tzdata rsyslog
  # fuzz targets (libFuzzer)
  clang libclang-rt-14-dev
  # network: TLS and the sector cipher's portable AES (OpenSSL 3), and the
  # peers the transport tests run on loopback
  libssl-dev iperf3 tinyproxy microsocks dante-server
  # hashing: XXH3 library, and peers the tests compare against
  libxxhash-dev xxhash rhash openssl zlib1g-dev python3-crcmod gcc-multilib g++-multilib
  # protocol: LZ4 codec, and python3's binding the wire tests compare against
  liblz4-dev python3-lz4
  # compressed block images: the lz4 command line their benchmark compares with
  lz4
  # block layer: the cipher's peer and the partition-table makers
  python3-cryptography fdisk gdisk parted
  # software RAID: the md tool, which reads the superblocks the tests write
  mdadm
  # image libraries (EWF, VHD/VHDX, VMDK, QCOW, split raw) and the peers that make images
  libewf-dev libvhdi-dev libvmdk-dev libqcow-dev libsmraw-dev ewf-tools qemu-utils
  # read benchmark peers (each started privately on loopback) and the profiler
  nbdkit libnbd-bin nbd-server openssh-server openssh-client linux-perf
  # URL block devices: the transfer library, and the web and FTP servers the
  # tests and the benchmark read from
  libcurl4-openssl-dev curl lighttpd python3-pyftpdlib python3-openssl
  # terminal tests
  tmux
  # JSON documents (virtual-device descriptions), the S.M.A.R.T. tool, and the
  # peers the JSONPath and device-listing tests compare against
  libjson-c-dev smartmontools jq util-linux
  # rsync-style jobs: the library, and rdiff as the peer; the remote shell's
  # shells
  librsync-dev rdiff bash dash
  # debug console and shell: the web and socket peers, the browser that
  # drives the console page (through playwright-core from npm, below)
  chromium wireshark-common nodejs
)
# Debian's npm, only where the installed Node.js brings no npm of its own.
command -v npm >/dev/null 2>&1 || packages+=(npm)

# playwright-core drives the system's chromium; it downloads no browser.
node_dir=/usr/local/lib/yxd-node
install_node_modules() {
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
