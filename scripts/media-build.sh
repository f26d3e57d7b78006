#!/usr/bin/env bash
# Builds the program for the user's firmware and disc: every code image is
# made from the two files, checked against the image table, translated and
# compiled, in a build folder named by the files' digests
# (build/media-<firmware sha256>-<disc sha256>, 12 hex digits each).
#
#   scripts/media-build.sh --bios FILE --disc FILE [--target T]... [--print-dir]
#
# Before any such folder is made, the media tool (built once for all files,
# in build/tools) runs every image check on the two files; a file that is not
# the qualified one stops it there with one line starting with "media:" that
# names the image, the check, the expected and found values and where in the
# file they are; a check that fails on bytes the files' own checks prove (the
# firmware's CRC-32 held) is the build's fault and is reported as such. A disc
# image that fails its own checks (damaged or incomplete, not in the SGCDIMG1
# layout, or unreadable) is named as such, with the reason and its values:
# that says nothing of which disc it holds. After the line, one closing text
# says which of these it was. Only then is the compile announced, with its
# estimate. A
# first build that stops removes the folder it made. A later call for the
# same files finds the folder built and prints nothing, unless the sources
# changed since and the build has work to do.
#
# --print-dir prints the build folder on stdout when the build succeeded
# (everything else goes to stderr). Exit 1 when a file was refused or the
# build stopped, 2 for a usage error or a file that cannot be read.
# SARVO_JOBS sets the number of parallel build jobs (default: all cores).
# SARVO_MEDIA_TOOL (meant for tests): a media tool run in place of the one
# built in build/tools, which is then not built.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
usage="usage: $0 --bios FILE --disc FILE [--target T]... [--print-dir]"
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
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
if [ -z "$bios" ] || [ -z "$disc" ]; then
  echo "$usage" >&2
  exit 2
fi
unreadable=0
for f in "$bios" "$disc"; do
  if [ ! -r "$f" ] || [ ! -f "$f" ]; then
    echo "Cannot read $f" >&2
    unreadable=1
  fi
done
if [ "$unreadable" = 1 ]; then exit 2; fi
bios="$(realpath "$bios")"
disc="$(realpath "$disc")"
targets=(SarvoRecomp "${targets[@]}")
table="$root/images/sarvo_images.conf"
cores="$(nproc)"
jobs="${SARVO_JOBS:-$cores}"

# SHA-256 of a file, remembered by path, size and modification time so that a
# later run does not read a large disc image again.
mkdir -p "$root/build"
digests="$root/build/media-digests.txt"
touch "$digests"
known_digest() {
  local key
  key="$(stat -c '%s %Y' "$1") $1"
  awk -F '\t' -v k="$key" '$1 == k { print $2 }' "$digests" | tail -n 1
}
digest() {
  local d
  d="$(known_digest "$1")"
  if [ -z "$d" ]; then
    d="$(sha256sum "$1" | cut -c1-64)"
    printf '%s %s\t%s\n' "$(stat -c '%s %Y' "$1")" "$1" "$d" >> "$digests"
  fi
  echo "$d"
}
if [ -z "$(known_digest "$bios")" ] || [ -z "$(known_digest "$disc")" ]; then
  echo "Identifying the firmware and the disc..." >&2
fi
fw="$(digest "$bios")"
dc="$(digest "$disc")"
dir="$root/build/media-${fw:0:12}-${dc:0:12}"

configure() {
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSARVO_BUILD_TESTS=OFF \
    -DSARVO_BUILD_BENCH=OFF -DSARVO_LARGE_TESTS=OFF -DSARVO_FIRMWARE="$bios" -DSARVO_DISC="$disc" >/dev/null
}

# Builds in a folder and passes on the build's output only once it has work
# to do, after the line `say`; an up-to-date build prints nothing.
build_if_needed() {
  local folder="$1" say="$2"
  shift 2
  cmake --build "$folder" -j "$jobs" --target "$@" 2>&1 |
    awk -v say="$say" '/Re-checking globbed directories/ || /^ninja: no work to do/ { next }
                       !said { print say; said = 1 } { print; fflush() }' >&2
}

# A later start: the folder holds the program built for these files.
if [ -f "$dir/host/SarvoRecomp" ] && [ -f "$dir/CMakeCache.txt" ]; then
  if ! grep -qxF "SARVO_FIRMWARE:FILEPATH=$bios" "$dir/CMakeCache.txt" ||
     ! grep -qxF "SARVO_DISC:FILEPATH=$disc" "$dir/CMakeCache.txt"; then
    configure  # the same files at another place
  fi
  if ! build_if_needed "$dir" \
       "The program for your files is brought up to date:" \
       "${targets[@]}"; then
    echo "The build stopped (see above)." >&2
    exit 1
  fi
  if [ "$print_dir" = 1 ]; then echo "$dir"; fi
  exit 0
fi

# A first build. Everything it needs is installed first.
"$root/scripts/setup.sh"

# The media tool, in a build folder of its own shared by all files: it checks
# the files before their folder is made. Its build output is shown only when
# the build fails.
tools="$root/build/tools"
media_tool="${SARVO_MEDIA_TOOL:-$tools/images/media/sarvo_media}"
made_tools=0
if [ -z "${SARVO_MEDIA_TOOL:-}" ] && [ ! -f "$tools/build.ninja" ]; then
  made_tools=1
  echo "Building the media tool that checks your files (once for this machine)..." >&2
  cmake -S "$root" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSARVO_BUILD_TESTS=OFF \
    -DSARVO_BUILD_BENCH=OFF -DSARVO_LARGE_TESTS=OFF >/dev/null
fi
log="$(mktemp "${TMPDIR:-/tmp}/sarvo-tools-XXXXXX")"
if [ -z "${SARVO_MEDIA_TOOL:-}" ] && ! cmake --build "$tools" -j "$jobs" --target sarvo_media >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "The media tool could not be built (see above)." >&2
  if [ "$made_tools" = 1 ]; then rm -rf "$tools"; fi
  exit 1
fi
rm -f "$log"
checked="$(mktemp "${TMPDIR:-/tmp}/sarvo-check-XXXXXX")"
if ! "$media_tool" --table "$table" --firmware "$bios" --disc "$disc" --check --quiet 2>"$checked"; then
  cat "$checked" >&2
  echo >&2
  # Each closing text promises only what its line holds.
  if grep -q 'so the build itself is at fault' "$checked"; then
    echo "The check above failed on bytes that your files' own checks prove: the build itself is at fault," >&2
    echo "not your files. Please report that line. Nothing was built." >&2
  elif grep -q '^media: disc: the image is damaged or incomplete: ' "$checked"; then
    echo "Your disc image is damaged or incomplete: the line above names the check of the image against its" >&2
    echo "own header that failed and the values it found. That says nothing of which disc it holds: copy the" >&2
    echo "image again, or make it again from your disc. Nothing was built." >&2
  elif grep -q '^media: disc: the image does not follow the SGCDIMG1 layout: ' "$checked"; then
    echo "Your disc image does not follow the SGCDIMG1 layout: the line above names the field of its header" >&2
    echo "or track table that breaks it and its value. Make the image again with a tool that writes that" >&2
    echo "layout (README.md describes it). Nothing was built." >&2
  elif grep -q '^media: disc: the image cannot be read: ' "$checked"; then
    echo "Your disc image could not be read: the line above gives the reason. Nothing was built." >&2
  elif grep -q '^media: .* failed: expected .*, found ' "$checked"; then
    echo "Your firmware or disc is not the qualified one: the line above that starts with 'media:' names the" >&2
    echo "image, the check, the expected and found values and where in your file they are. Nothing was built." >&2
  else
    echo "The media tool stopped at the line above. Nothing was built." >&2
  fi
  rm -f "$checked"
  exit 1
fi
rm -f "$checked"

# The program for these files. A first build that stops (a failure, or ^C)
# removes the folder it made.
made_dir=0
if [ ! -d "$dir" ]; then made_dir=1; fi
remove_unfinished() {
  local status=$?
  if [ "$status" != 0 ] && [ "$made_dir" = 1 ]; then
    rm -rf "$dir"
    echo "The unfinished build folder $dir was removed." >&2
  fi
}
trap remove_unfinished EXIT
trap 'exit 130' INT TERM
parallel=$(( jobs < cores ? jobs : cores ))
# Measured: about 20 minutes of processor time, most of it the translated
# images, and some 40 seconds at the end (the Z80 step function's last parts
# and the link) that do not spread over the cores.
minutes=$(( (40 + 1200 / parallel + 59) / 60 ))
echo "Every code image of your files passed its checks. First build for these files: the images are" >&2
echo "translated and compiled into $dir." >&2
echo "This takes about $minutes minutes on this machine ($parallel build jobs); later runs start at once." >&2
configure
if ! cmake --build "$dir" -j "$jobs" --target "${targets[@]}" >&2; then
  echo "The build stopped (see above)." >&2
  exit 1
fi
if [ "$print_dir" = 1 ]; then echo "$dir"; fi
