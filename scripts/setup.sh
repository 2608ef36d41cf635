#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run its examples.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  clang libclang-rt-dev llvm
  libpugixml-dev libfmt-dev libspdlog-dev libcli11-dev
  zlib1g-dev libdeflate-dev libbz2-dev libzstd-dev libssl-dev libpcre2-dev libarchive-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  p7zip-full zip unzip mame-tools mame mame-data
  qt6-base-dev libxcb1-dev xvfb xauth openbox x11-utils
  python3 strace python3-fusepy fuse3
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
