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
# estimate. A first build installs what building needs first
# (scripts/setup.sh). Every step that takes a while says what it does, and a
# build shows its progress on one line. A first build that stops (a failure,
# or Ctrl-C) removes the folder it made; Ctrl-C prints one line, which says
# what was stopped. A later call for the same files finds the folder built and
# prints nothing, unless the sources changed since and the build has work to
# do.
#
# --print-dir prints the build folder on stdout when the build succeeded
# (everything else goes to stderr). Exit 1 when a file was refused or the
# build stopped, 2 for a usage error, a file that cannot be read or a tool
# that is missing, 130 after Ctrl-C.
# SARVO_JOBS sets the number of parallel build jobs (default: all cores).
# SARVO_MEDIA_TOOL (meant for tests): a media tool run in place of the one
# built in build/tools, which is then not built.
set -euo pipefail

# Ctrl-C: the terminal stops the running step (the build included) together
# with the script, which then removes what a first build made and says in
# one line what was stopped. A Ctrl-C pressed again meanwhile does not cut
# that short. This is set before the script runs any command: without it, a
# shell whose command ends normally just as Ctrl-C comes takes it as handled
# by the command and goes on.
stopped="Stopped (Ctrl-C) before anything was built."
made_tools=0
made_dir=0
dir=""
scratch=()
on_stop() {
  trap '' INT TERM  # ignored by the commands below too
  trap - EXIT
  # A build in the background (see build) gets the Ctrl-C until it has
  # stopped (it may have started just as the Ctrl-C came, too late to get
  # it), and its end is awaited. jobs -p names its first command, Ninja.
  local build
  build="$(jobs -p)"
  if [ -n "$build" ]; then
    while kill -INT "$build" 2>/dev/null; do sleep 0.1; done
    wait || true
  fi
  if [ -t 2 ]; then printf '\r\033[K' >&2; fi  # a progress line
  rm -f "${scratch[@]}"
  if [ "$made_tools" = 1 ]; then rm -rf "$tools"; fi
  if [ "$made_dir" = 1 ]; then rm -rf "$dir"; fi
  echo "$stopped" >&2
  exit 130
}
trap on_stop INT TERM
# new_scratch VARIABLE TEMPLATE: a temporary file made with mktemp from the
# template, removed also when the script is stopped, into VARIABLE. It is
# made and listed in one step that a Ctrl-C does not split.
new_scratch() {
  scratch+=("$(trap '' INT TERM; mktemp "$2")")
  printf -v "$1" '%s' "${scratch[-1]}"
}

root="$(cd "$(dirname "$0")/.." && pwd)"
tools="$root/build/tools"
# Every path of the user's in a message goes through shown_path.
source "$root/scripts/shown-path.sh"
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
    echo "Cannot read $(shown_path "$f")" >&2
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
# later run does not read a large disc image again. The list keeps only what
# is still used: the files of this call, and files unchanged since whose
# digest names a build folder.
mkdir -p "$root/build"
digests="$root/build/media-digests.txt"
touch "$digests"
file_key() { echo "$(stat -c '%s %Y' "$1") $1"; }
known_digest() {
  awk -F '\t' -v k="$(file_key "$1")" '$1 == k { print $2 }' "$digests" | tail -n 1
}
fw="$(known_digest "$bios")"
dc="$(known_digest "$disc")"
unknown=0
if [ -z "$fw" ]; then unknown=$(stat -c %s "$bios"); fi
if [ -z "$dc" ]; then unknown=$((unknown + $(stat -c %s "$disc"))); fi
if [ "$unknown" -gt 0 ]; then
  if [ "$unknown" -ge 1000000 ]; then amount="$((unknown / 1000000)) MB"; else amount="$((unknown / 1000)) KB"; fi
  echo "Identifying your firmware and disc (SHA-256 of $amount)..." >&2
fi
if [ -z "$fw" ]; then fw="$(sha256sum "$bios" | cut -c1-64)"; fi
if [ -z "$dc" ]; then dc="$(sha256sum "$disc" | cut -c1-64)"; fi
dir="$root/build/media-${fw:0:12}-${dc:0:12}"
keep_digests() {
  local key d rest path kept
  kept="$(printf '%s\t%s\n%s\t%s\n' "$(file_key "$bios")" "$fw" "$(file_key "$disc")" "$dc")"
  while IFS=$'\t' read -r key d; do
    rest="${key#* }"
    path="${rest#* }"
    if [ "$path" = "$bios" ] || [ "$path" = "$disc" ] || [ ! -f "$path" ] || [ "$(file_key "$path")" != "$key" ]; then
      continue
    fi
    if compgen -G "$root/build/media-${d:0:12}-*" >/dev/null || compgen -G "$root/build/media-*-${d:0:12}" >/dev/null; then
      kept+=$'\n'"$key"$'\t'"$d"
    fi
  done < "$digests"
  if [ "$kept" != "$(cat "$digests")" ]; then
    local next
    new_scratch next "$digests.XXXXXX"
    printf '%s\n' "$kept" > "$next"
    mv -f "$next" "$digests"
  fi
}
keep_digests

# configure FOLDER [SETTING]...: a build folder of the program alone (no
# tests, no benchmarks), with the settings given besides.
configure() {
  local folder="$1"
  shift
  cmake -S "$root" -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSARVO_BUILD_TESTS=OFF \
    -DSARVO_BUILD_BENCH=OFF -DSARVO_LARGE_TESTS=OFF "$@" >/dev/null
}
# The folder of the files' program: it knows where they are.
configure_files() { configure "$dir" -DSARVO_FIRMWARE="$bios" -DSARVO_DISC="$disc"; }

# Builds targets in a folder with Ninja. Its progress is one line, updated in
# place on a terminal (else a line at every tenth of the steps); the rest of
# its output is shown only when the build fails. With a label the build
# prints nothing until it has work to do, then the label.
# The build runs in the background while the script waits for it, so that
# Ctrl-C runs on_stop at once: a build started in the foreground just as
# Ctrl-C came would miss it and run to its end before the script could act.
# Both its commands take Ctrl-C as in the foreground (a command started in
# the background ignores it unless it says otherwise).
build() {
  local folder="$1" label="$2" log status=0 tty=0
  shift 2
  new_scratch log "${TMPDIR:-/tmp}/sarvo-build-XXXXXX"
  if [ -t 2 ]; then tty=1; fi
  { trap - INT; export NINJA_STATUS='[%f/%t] '; exec ninja -C "$folder" -j "$jobs" "$@"; } 2>&1 |
    { trap - INT; show_progress "$label" "$tty" "$log"; } &
  wait "$!" || status=$?
  if [ "$status" != 0 ]; then cat "$log" >&2; fi
  rm -f "$log"
  return "$status"
}
# Ninja's output on stdin: its status lines ("[finished/total] what") become
# the progress, the other lines go to the log.
show_progress() {
  local label="$1" tty="$2" log="$3" said=1 shown=0 mark=0 line n m percent
  if [ -n "$label" ]; then said=0; fi
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\]\  ]]; then
      if [[ "$line" == *"Re-checking globbed directories"* ]]; then continue; fi
      n="${BASH_REMATCH[1]}"
      m="${BASH_REMATCH[2]}"
      if [ "$said" = 0 ]; then echo "$label" >&2; said=1; fi
      percent=$((m > 0 ? 100 * n / m : 100))
      if [ "$tty" = 1 ]; then
        printf '\r\033[K  %d of %d steps (%d%%)' "$n" "$m" "$percent" >&2
        shown=1
      elif ((percent >= mark || n == m)); then
        printf '  %d of %d steps (%d%%)\n' "$n" "$m" "$percent" >&2
        mark=$((percent / 10 * 10 + 10))
      fi
    elif [[ "$line" != "ninja: no work to do."* ]]; then
      printf '%s\n' "$line" >> "$log"
    fi
  done
  if [ "$shown" = 1 ]; then echo >&2; fi
  return 0
}

# A later start: the folder holds the program built for these files.
if [ -f "$dir/host/SarvoRecomp" ] && [ -f "$dir/CMakeCache.txt" ]; then
  stopped="Stopped (Ctrl-C): the program for your files is brought up to date at the next start."
  if ! grep -qxF "SARVO_FIRMWARE:FILEPATH=$bios" "$dir/CMakeCache.txt" ||
     ! grep -qxF "SARVO_DISC:FILEPATH=$disc" "$dir/CMakeCache.txt"; then
    configure_files  # the same files at another place
  fi
  if ! build "$dir" "The program for your files is brought up to date:" "${targets[@]}"; then
    echo "The build stopped (see above)." >&2
    exit 1
  fi
  if [ "$print_dir" = 1 ]; then echo "$dir"; fi
  exit 0
fi

# A first build. What building needs is installed first. The package tool
# writes its progress on stdout, which must hold nothing but the build folder
# (--print-dir): it goes to stderr with the rest.
"$root/scripts/setup.sh" >&2

# The media tool, in a build folder of its own shared by all files: it checks
# the files before their folder is made. SARVO_MEDIA_TOOL replaces it.
media_tool="${SARVO_MEDIA_TOOL:-}"
if [ -z "$media_tool" ]; then
  media_tool="$tools/images/media/sarvo_media"
  if [ ! -f "$tools/build.ninja" ]; then
    made_tools=1
    stopped="The build of the media tool was stopped (Ctrl-C); nothing of it was kept."
    echo "Building the media tool that checks your files (once for this machine)..." >&2
    configure "$tools"
    label=""
  else
    stopped="The build of the media tool was stopped (Ctrl-C); it goes on from there at the next start."
    label="Bringing the media tool up to date..."
  fi
  if ! build "$tools" "$label" sarvo_media; then
    echo "The media tool could not be built (see above)." >&2
    if [ "$made_tools" = 1 ]; then rm -rf "$tools"; fi
    exit 1
  fi
  made_tools=0
fi
stopped="Stopped (Ctrl-C) while your files were checked; nothing was built."
echo "Checking the code images in your firmware and disc against the image table..." >&2
new_scratch checked "${TMPDIR:-/tmp}/sarvo-check-XXXXXX"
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
if [ ! -d "$dir" ]; then made_dir=1; fi
remove_unfinished() {
  local status=$?
  if [ "$status" != 0 ] && [ "$made_dir" = 1 ]; then
    rm -rf "$dir"
    echo "The unfinished build folder $(shown_path "$dir") was removed." >&2
  fi
}
trap remove_unfinished EXIT
if [ "$made_dir" = 1 ]; then
  stopped="The first build for your files was stopped (Ctrl-C); its unfinished folder $(shown_path "$dir") was removed."
else
  stopped="The build for your files was stopped (Ctrl-C)."
fi
parallel=$(( jobs < cores ? jobs : cores ))
# Measured: about 20 minutes of processor time, most of it the translated
# images, and some 40 seconds at the end (the Z80 step function's last parts
# and the link) that do not spread over the cores.
minutes=$(( (40 + 1200 / parallel + 59) / 60 ))
echo "Every code image of your files passed its checks. First build for these files: the images are" >&2
echo "translated and compiled into $(shown_path "$dir")." >&2
echo "This takes about $minutes minutes on this machine ($parallel build jobs); later runs start at once." >&2
configure_files
if ! build "$dir" "" "${targets[@]}"; then
  echo "The build stopped (see above)." >&2
  exit 1
fi
if [ "$print_dir" = 1 ]; then echo "$dir"; fi
