#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian machine. Quick when all is present.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libsdl2-dev libssl-dev
  binutils-m68k-linux-gnu gcc-m68k-linux-gnu
  binutils-z80 z80asm pasmo xorriso
  xvfb xauth libgl1-mesa-dri libegl-mesa0 mesa-utils
  xdotool imagemagick
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
