#!/usr/bin/env bash
# Builds the program for the user's firmware and disc: every code image is
# made from the two files, checked against the image table, translated and
# compiled, in a build folder named by the files' digests
# (build/media-<firmware sha256>-<disc sha256>, 12 hex digits each). A later
# call for the same files finds the folder built and returns at once.
#
#   scripts/media-build.sh --bios FILE --disc FILE [--target T]... [--print-dir]
#
# --print-dir prints the build folder on stdout when the build succeeded
# (everything else goes to stderr). Exit 1 when the build stopped (a line
# starting with "media:" then names the image and check that failed).
# SARVO_JOBS sets the number of parallel build jobs (default: all cores).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bios=""
disc=""
targets=()
print_dir=0
while [ $# -gt 0 ]; do
  case "$1" in
    --bios) bios="${2:-}"; shift 2 ;;
    --disc) disc="${2:-}"; shift 2 ;;
    --target) targets+=("${2:-}"); shift 2 ;;
    --print-dir) print_dir=1; shift ;;
    *) echo "usage: $0 --bios FILE --disc FILE [--target T]... [--print-dir]" >&2; exit 2 ;;
  esac
done
if [ -z "$bios" ] || [ -z "$disc" ]; then
  echo "usage: $0 --bios FILE --disc FILE [--target T]... [--print-dir]" >&2
  exit 2
fi
for f in "$bios" "$disc"; do
  if [ ! -r "$f" ] || [ ! -f "$f" ]; then
    echo "Cannot read $f" >&2
    exit 2
  fi
done
bios="$(realpath "$bios")"
disc="$(realpath "$disc")"
targets=(SarvoRecomp "${targets[@]}")

# SHA-256 of a file, remembered by path, size and modification time so that a
# later run does not read a large disc image again.
mkdir -p "$root/build"
digests="$root/build/media-digests.txt"
touch "$digests"
digest() {
  local key
  key="$(stat -c '%s %Y' "$1") $1"
  local known
  known="$(awk -F '\t' -v k="$key" '$1 == k { print $2 }' "$digests" | tail -n 1)"
  if [ -n "$known" ]; then
    echo "$known"
    return
  fi
  local d
  d="$(sha256sum "$1" | cut -c1-64)"
  printf '%s\t%s\n' "$key" "$d" >> "$digests"
  echo "$d"
}
echo "Identifying the firmware and the disc..." >&2
fw="$(digest "$bios")"
dc="$(digest "$disc")"
dir="$root/build/media-${fw:0:12}-${dc:0:12}"

configure() {
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSARVO_BUILD_TESTS=OFF \
    -DSARVO_BUILD_BENCH=OFF -DSARVO_FIRMWARE="$bios" -DSARVO_DISC="$disc" >/dev/null
}
if [ ! -f "$dir/host/SarvoRecomp" ]; then
  cores="$(nproc)"
  # About 14 minutes of processor time: the translated images are most of it,
  # the Z80 step function about 2 minutes.
  minutes=$(( (840 / cores + 59) / 60 + 1 ))
  echo "First build for these files: every code image of the firmware and the game is made from them," >&2
  echo "checked, translated and compiled into $dir." >&2
  echo "This takes about $minutes minutes on this machine ($cores cores); later runs start at once." >&2
  configure
elif ! grep -qxF "SARVO_FIRMWARE:FILEPATH=$bios" "$dir/CMakeCache.txt" ||
     ! grep -qxF "SARVO_DISC:FILEPATH=$disc" "$dir/CMakeCache.txt"; then
  configure  # the same files at another place
fi
jobs="${SARVO_JOBS:-$(nproc)}"
# First the images: made from the files and checked (the build's own command
# lines are left out of what a failure prints).
if ! cmake --build "$dir" -j "$jobs" --target sarvo_product_media 2>&1 |
     awk '/^FAILED: / || /sarvo_media --table/ { next } { print; fflush() }' >&2; then
  echo >&2
  echo "The build stopped: your firmware or disc is not the qualified one. The line above that starts" >&2
  echo "with 'media:' names the image, the check, the expected and found values and where in your file" >&2
  echo "they are. Nothing of this build will start." >&2
  exit 1
fi
echo "Every code image was made from your files and passed its checks; compiling them." >&2
if ! cmake --build "$dir" -j "$jobs" --target "${targets[@]}" >&2; then
  echo "The build stopped (see above)." >&2
  exit 1
fi
if [ "$print_dir" = 1 ]; then echo "$dir"; fi
