#!/usr/bin/env bash
# Installs what the project needs on Debian or Ubuntu, quick when all is
# present (one package query).
#
#   scripts/setup.sh            what building and running the program needs
#   scripts/setup.sh --tests    that and everything the tests need
#
# Before installing, one line names the packages and says that sudo may ask
# for a password. Without apt-get the tools the build needs are looked for by
# name; a missing one is named and the script stops with exit 2, as it does
# when the packages cannot be installed.
set -euo pipefail
# Building and running the program: a C++ compiler, CMake, Ninja, SDL2 and
# OpenSSL's libcrypto.
packages=(build-essential cmake ninja-build libsdl2-dev libssl-dev)
what="the build"
needs="the build needs"
case "${1:-}" in
  "") ;;
  --tests)
    what="the build and the tests"
    needs="the build and the tests need"
    packages+=(
      pkg-config clang libclang-rt-14-dev
      googletest libgtest-dev libgmock-dev libbenchmark-dev
      binutils-m68k-linux-gnu gcc-m68k-linux-gnu
      binutils-z80 z80asm pasmo xorriso
      xvfb xauth libgl1-mesa-dri libegl-mesa0 mesa-utils
      xdotool imagemagick
    ) ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
  # Another system: its own package tool installs these.
  missing=()
  command -v cmake >/dev/null || missing+=("CMake (3.20 or later)")
  command -v ninja >/dev/null || missing+=("Ninja")
  { command -v c++ >/dev/null || command -v g++ >/dev/null || command -v clang++ >/dev/null; } ||
    missing+=("a C++20 compiler (GCC or Clang)")
  if command -v pkg-config >/dev/null; then
    pkg-config --exists sdl2 || missing+=("the SDL2 development files")
    pkg-config --exists libcrypto || missing+=("the OpenSSL development files")
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    list="$(printf '%s, ' "${missing[@]}")"
    echo "This system has no apt-get, so nothing can be installed for ${what} here. It needs: ${list%, }." >&2
    echo "Install them with your system's package tool (see \"What it needs\" in README.md) and start again." >&2
    exit 2
  fi
  exit 0
fi

# One query for all packages: the installed ones are listed as such.
installed="$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)"
missing=()
for p in "${packages[@]}"; do
  grep -qxF "$p install ok installed" <<<"$installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "${needs^} these packages: ${missing[*]}." >&2
    echo "Install them as root (apt-get install ${missing[*]}) and start again." >&2
    exit 2
  fi
  sudo=(sudo)
  echo "Installing the packages ${needs} with apt-get through sudo, which may ask for your password: ${missing[*]}" >&2
else
  echo "Installing the packages ${needs} with apt-get: ${missing[*]}" >&2
fi
if ! "${sudo[@]}" apt-get update -qq ||
   ! "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  echo "The packages could not be installed (see above): ${missing[*]}" >&2
  exit 2
fi
