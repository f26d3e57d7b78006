#!/usr/bin/env bash
# Checks the user's firmware and disc, builds the program for them and runs
# it; arguments go to the program.
#
#   scripts/run.sh --bios FIRMWARE --disc DISC [program options]
#   scripts/run.sh --help
#
# The command line is read as the program reads it, and what the program
# would refuse at once (an unknown option, a missing or malformed value) is
# refused here in the program's words. Then the two files are checked, before
# anything is made: every file that cannot be read is named, a firmware of
# another size than the qualified one gets a hint when the disc argument has
# that size (the two may be swapped), the firmware's size and CRC-32 are
# compared with the image table's and the disc must be an SGCDIMG1 image.
# Then scripts/media-build.sh installs what building needs (saying so first),
# runs every image check and builds the program for the files the first time
# (later starts find it built and print nothing). When the media build found
# differences of reading, every start repeats the summary line of its report
# (the report beside the program, in sarvo_product_media/media_report.txt).
#
# The game's saves (--backup), the settings (--settings, windowed runs) and
# the save states (a "states" folder beside the backup file) go to one data
# folder per user, $XDG_DATA_HOME/sarvo (~/.local/share/sarvo by default),
# unless the options are given. A backup file that an earlier version left in
# a build folder is copied there once. A data folder that cannot be used is
# named in one line with the way out; one that others can write is used with
# a warning.
#
# SARVO_RUN_PROGRAM (meant for tests): a program run in place of the one built
# for the files; everything but the media build is done as usual.
set -euo pipefail
# Ctrl-C stops the script quietly; the build says what it stopped. This is
# set before the script runs any command: without it, a shell whose command
# ends normally just as Ctrl-C comes takes it as handled and goes on.
trap 'exit 130' INT TERM
root="$(cd "$(dirname "$0")/.." && pwd)"
table="$root/images/sarvo_images.conf"
# Every path and value of the user's in a message goes through shown_path.
source "$root/scripts/shown-path.sh"

# The data folder: $data, empty when there is none; $ignored says why a
# relative XDG_DATA_HOME was not used (the base directory specification
# ignores a relative path).
find_data_folder() {
  local base="${XDG_DATA_HOME:-}"
  data=""
  ignored=""
  if [ -n "$base" ] && [[ "$base" != /* ]]; then
    ignored="XDG_DATA_HOME ($(shown_path "$base")) is ignored because it is a relative path"
    base=""
  fi
  if [ -z "$base" ]; then
    if [ -z "${HOME:-}" ]; then return 0; fi
    base="$HOME/.local/share"
  fi
  data="$base/sarvo"
}

usage() {
  echo "usage: scripts/run.sh --bios FIRMWARE --disc DISC [options of the program]"
  echo "       scripts/run.sh --help"
}

help_text() {
  find_data_folder
  if [ -z "$data" ]; then data='$XDG_DATA_HOME/sarvo'; else data="$(shown_path "$data")"; fi
  usage
  cat <<EOF

Checks your two files, builds the program for them the first time (later
starts are immediate) and runs it. Saved games, settings and save states are
kept in $data
unless --backup or --settings name other places.

Options of the program:
  --bios FILE                the console firmware (US Model 1 v1.10, 131,072 bytes)
  --disc FILE                the game disc as an SGCDIMG1 image
  --disc-image-sha256 HEX    the SHA-256 the whole image file must have (64 hex digits)
  --backup FILE              the backup RAM file with the game's saves; save states
                             go to a "states" folder beside it
                             (here by default: $data/sarvo.brm)
  --settings FILE            the settings file of windowed runs
                             (here by default: $data/sarvo-settings.ini)
  --mute                     no sound
  --headless                 no window, no sound, no live input; needs --frames
  --frames N                 stop when the game reaches frame N (0: no limit)
  --scripted-input-only      only --pad and the QA control press buttons
  --pad FRAME:LENGTH:MASK    hold the buttons of MASK for LENGTH frames from FRAME
                             (0x1 up, 0x2 down, 0x4 left, 0x8 right, 0x10 B, 0x20 C,
                             0x40 A, 0x80 Start, 0x100 X, 0x200 Y, 0x400 Z, 0x800 Mode)
  --dump FOLDER              write the machine's memories into FOLDER at the end
  --wav FILE                 record the sound output as a WAV file
  --motion-log FILE          log the game's motion frame by frame
  --motion-ram               with --motion-log: each record carries the main RAM
  --debug-port N             the QA control on 127.0.0.1:N (0: any free port)
  --start-paused             hold the first frame (needs --debug-port)
  --view-width 320           headless runs only; changes nothing else
  --help, -h                 print this list and exit
EOF
}

# The command line as the program reads it, left to right: its flags
# anywhere, any other option with the argument after it as its value (also
# when that begins with --). What the program would refuse before it looks at
# the files is refused here with the program's words.
refuse_option() {
  echo "$1" >&2
  echo "scripts/run.sh --help lists every option." >&2
  exit 2
}
# Whether the sum of the decimal numbers (digits only) is at most 2^64 - 1,
# the largest number the program reads. Each is counted in two halves of ten
# digits, which bash's signed 64 bits hold.
decimal_sum_fits() {
  local n high=0 low=0
  for n in "$@"; do
    while [[ "$n" == 0?* ]]; do n="${n#0}"; done
    if [ ${#n} -gt 20 ]; then return 1; fi
    n="0000000000000000000$n"
    n="${n: -20}"
    high=$((high + 10#${n:0:10}))
    low=$((low + 10#${n:10}))
  done
  high=$((high + low / 10000000000))
  low=$((low % 10000000000))
  ((high < 1844674407 || (high == 1844674407 && low <= 3709551615)))
}
# An unsigned number in C notation (decimal, 0x hexadecimal, 0 octal) that
# fits in 64 bits into $value; 1 when the text is not one. One of more than
# 15 digits is held as 2^62, above every bound it is compared with.
c_number() {
  [[ "$1" =~ ^0[xX]([0-9a-fA-F]+)$|^0([0-7]*)$|^([1-9][0-9]*)$ ]] || return 1
  local hex="${BASH_REMATCH[1]}" octal="${BASH_REMATCH[2]}" decimal="${BASH_REMATCH[3]}"
  local digits="$hex$octal$decimal"
  while [[ "$digits" == 0?* ]]; do digits="${digits#0}"; done
  if [ -n "$hex" ]; then
    if [ ${#digits} -gt 16 ]; then return 1; fi
  elif [ -n "$decimal" ]; then
    decimal_sum_fits "$digits" || return 1
  elif [ ${#digits} -gt 22 ] || { [ ${#digits} = 22 ] && [[ "$digits" != 1* ]]; }; then
    return 1  # octal above 01777777777777777777777
  fi
  if [ ${#digits} -gt 15 ]; then value=$((1 << 62)); else value=$(($1)); fi
}
number_option() {
  c_number "$2" ||
    refuse_option "$1 \"$(shown_path "$2")\": expected an unsigned number (decimal, 0x hexadecimal or 0 octal)"
}
pad_option() {
  local form="expected frame:duration:mask (decimal frame and duration, mask in C notation)"
  local pad
  pad="--pad \"$(shown_path "$1")\""
  if ((pads >= 128)); then refuse_option "$pad: at most 128 --pad entries"; fi
  [[ "$1" =~ ^([0-9]+):([0-9]+):(.*)$ ]] || refuse_option "$pad: $form"
  local frame="${BASH_REMATCH[1]}" duration="${BASH_REMATCH[2]}" mask="${BASH_REMATCH[3]}"
  if ! decimal_sum_fits "$frame" || ! decimal_sum_fits "$duration" || ! c_number "$mask"; then
    refuse_option "$pad: $form"
  fi
  if [[ "$duration" =~ ^0+$ ]]; then refuse_option "$pad: the duration must be at least 1 frame"; fi
  if ((value > 0xFFF)); then refuse_option "$pad: the mask must be at most 0xFFF"; fi
  decimal_sum_fits "$frame" "$duration" || refuse_option "$pad: frame + duration is too large"
  ((++pads))
}
args=("$@")
bios=""
disc=""
backup_given=0
settings_given=0
headless=0
frames=0
start_paused=0
port_given=0
view_width_given=0
digest_given=0
digest_text=""
pads=0
for ((i = 0; i < ${#args[@]}; ++i)); do
  option="${args[i]}"
  case "$option" in
    --help | -h) help_text; exit 0 ;;
    --headless) headless=1; continue ;;
    --start-paused) start_paused=1; continue ;;
    --scripted-input-only | --mute | --motion-ram) continue ;;
    --bios | --disc | --disc-image-sha256 | --backup | --settings | --dump | --wav | --motion-log | \
    --frames | --debug-port | --view-width | --pad)
      if ((i + 1 < ${#args[@]})); then ((++i)); else option=""; fi ;;
    *) option="" ;;
  esac
  if [ -z "$option" ]; then refuse_option "Unknown/incomplete option: $(shown_path "${args[i]}")"; fi
  value_text="${args[i]}"
  case "$option" in
    --bios) bios="$value_text" ;;
    --disc) disc="$value_text" ;;
    --backup) backup_given=1 ;;
    --settings) settings_given=1 ;;
    --disc-image-sha256) digest_text="$value_text"; digest_given=1 ;;
    --frames) number_option "$option" "$value_text"; frames="$value" ;;
    --debug-port)
      number_option "$option" "$value_text"
      if ((value > 65535)); then
        refuse_option "--debug-port \"$(shown_path "$value_text")\": the port must be 0 to 65535"
      fi
      port_given=1 ;;
    --view-width)
      number_option "$option" "$value_text"
      if ((value != 320)); then refuse_option "--view-width \"$(shown_path "$value_text")\": only 320 is accepted"; fi
      view_width_given=1 ;;
    --pad) pad_option "$value_text" ;;
  esac
done
if [ -z "$bios" ] || [ -z "$disc" ]; then
  usage >&2
  if [ ${#args[@]} -gt 0 ]; then
    echo "--bios and --disc are required (scripts/run.sh --help lists every option)" >&2
  else
    echo "Give your console firmware with --bios and your game disc (an SGCDIMG1 image) with --disc;" >&2
    echo "scripts/run.sh --help lists every option." >&2
  fi
  exit 2
fi
if [ "$headless" = 1 ] && [ "$frames" = 0 ]; then
  usage >&2
  refuse_option "--headless needs --frames with a number above 0"
fi
if [ "$start_paused" = 1 ] && [ "$port_given" = 0 ]; then
  usage >&2
  refuse_option "--start-paused needs --debug-port"
fi
if [ "$digest_given" = 1 ] && ! [[ "$digest_text" =~ ^[0-9a-fA-F]{64}$ ]]; then
  refuse_option "Expected disc image SHA-256 must be exactly 64 hex digits"
fi
if [ "$headless" = 0 ] && [ "$view_width_given" = 1 ]; then
  refuse_option "--view-width is a headless QA override; use the Graphics menu in a window."
fi
# The files, before anything is made: every problem found is named.
file_problem() {
  if [ ! -e "$1" ]; then
    echo "no such file"
  elif [ -d "$1" ]; then
    echo "it is a folder"
  elif [ ! -f "$1" ]; then
    echo "not a regular file"
  elif [ ! -r "$1" ]; then
    echo "cannot be read (permission denied)"
  fi
}
# The qualified firmware's size and CRC-32: "firmware size <n> crc32 <hex>".
read -r _ _ fw_size _ fw_crc _ < <(grep -m1 '^firmware ' "$table")
fw_size=$((fw_size))
fw_crc=$((16#${fw_crc#0[xX]}))
unreadable=0
refused=0
firmware_refused=0
disc_refused=0
swapped=0
bios_unreadable=0
disc_unreadable=0
bios_problem="$(file_problem "$bios")"
if [ -n "$bios_problem" ]; then
  echo "--bios $(shown_path "$bios"): $bios_problem" >&2
  unreadable=1
  bios_unreadable=1
else
  size="$(stat -c %s "$bios")"
  if [ "$size" != "$fw_size" ]; then
    echo "media: firmware: size failed: expected $fw_size bytes, found $size bytes ($(shown_path "$bios"))" >&2
    firmware_refused=1
    if [ -f "$disc" ] && [ "$(stat -c %s "$disc")" = "$fw_size" ]; then swapped=1; fi
  else
    # CRC-32 as zlib computes it: the gzip trailer holds it, low byte first.
    read -r b0 b1 b2 b3 < <(gzip -c < "$bios" | tail -c 8 | od -An -tu1 -N4)
    crc=$((b0 | b1 << 8 | b2 << 16 | b3 << 24))
    if ((crc != fw_crc)); then
      printf 'media: firmware: crc32 failed: expected 0x%08X, found 0x%08X (%s offset 0x0-0x%X)\n' \
        "$fw_crc" "$crc" "$(shown_path "$bios")" "$((size - 1))" >&2
      firmware_refused=1
    fi
  fi
fi
disc_problem="$(file_problem "$disc")"
if [ -n "$disc_problem" ]; then
  echo "--disc $(shown_path "$disc"): $disc_problem" >&2
  unreadable=1
  disc_unreadable=1
elif [ "$(head -c 12 "$disc" | od -An -tx1 | tr -d ' \n')" != 53474344494d470001000000 ]; then
  echo "--disc $(shown_path "$disc"): not an SGCDIMG1 image (it does not begin with \"SGCDIMG\", a NUL byte and version 1)" >&2
  disc_refused=1
fi
if [ "$firmware_refused" = 1 ] || [ "$disc_refused" = 1 ]; then refused=1; fi
if [ "$unreadable" = 1 ] || [ "$refused" = 1 ]; then
  if [ "$swapped" = 1 ]; then
    echo "The file given with --disc has the firmware's size ($fw_size bytes): the two files may be swapped." >&2
  fi
  # Each closing text says only what the lines above hold.
  if [ "$firmware_refused" = 1 ]; then
    echo "Your firmware is not the qualified one (US Model 1 v1.10): the line above that starts with" >&2
    echo "'media: firmware:' names the check, the expected and found values and the file." >&2
  fi
  if [ "$disc_refused" = 1 ]; then
    echo "The program reads the game disc only as an SGCDIMG1 image, and the file given with --disc is none." >&2
  fi
  if [ "$bios_unreadable" = 1 ]; then
    echo "Give --bios the path of your firmware file (the US Model 1 v1.10 image), a file you can read." >&2
  fi
  if [ "$disc_unreadable" = 1 ]; then
    echo "Give --disc the path of your game disc as an SGCDIMG1 image, a file you can read." >&2
  fi
  echo "Nothing was built (see \"Your two files\" in README.md)." >&2
  exit $((unreadable ? 2 : 1))
fi

# A windowed run needs a display; without one SDL would run the game in an
# invisible window.
if [ "$headless" = 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] &&
   [ -z "${SDL_VIDEODRIVER:-}" ]; then
  echo "There is no display for the game's window (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "Start it from a desktop session, or without a window: --headless --frames N." >&2
  exit 2
fi

# Whether the owner of the folder $1 may write into it (its mode's owner
# write and search bits).
owner_may_write() {
  local mode
  mode=$((8#$(stat -L -c %a -- "$1")))
  (((mode & 8#300) == 8#300))
}

# The data folder, when an option is not given. A folder that cannot be used
# is named in one line, with the way out.
extra=()
if [ "$backup_given" = 0 ] || { [ "$headless" = 0 ] && [ "$settings_given" = 0 ]; }; then
  find_data_folder
  if [ -z "$data" ]; then
    if [ -n "$ignored" ]; then
      echo "There is no data folder for your saves and settings: $ignored, and HOME is not set;" \
        "give --backup and --settings, or set XDG_DATA_HOME to an absolute path." >&2
    else
      echo "There is no data folder for your saves and settings: neither XDG_DATA_HOME nor HOME is set;" \
        "give --backup and --settings, or set XDG_DATA_HOME." >&2
    fi
    exit 2
  fi
  shown_data="$(shown_path "$data")"
  if [ -n "$ignored" ]; then echo "$ignored; your saves and settings are kept in $shown_data." >&2; fi
  problem=""
  if [ -L "$data" ] && [ ! -e "$data" ]; then
    problem="is a link to $(shown_path "$(readlink -- "$data")"), which does not exist"
  elif [ -e "$data" ] && [ ! -d "$data" ]; then
    problem="is a file, not a folder"
  elif [ ! -d "$data" ]; then
    # The part of the path that exists: a folder its owner made read-only is
    # left as it is, as the program leaves a read-only file, whoever runs.
    up="$data"
    while [ ! -e "$up" ] && [ ! -L "$up" ] && [ "$up" != / ]; do up="$(dirname -- "$up")"; done
    if [ -d "$up" ] && ! owner_may_write "$up"; then
      problem="cannot be made ($(shown_path "$up") is read-only)"
    elif ! made="$(mkdir -p -- "$(dirname -- "$data")" 2>&1 && mkdir -m 0700 -- "$data" 2>&1)"; then
      # The reason, or the part of the path that is in the way.
      reason="$(shown_path "${made##*: }")"
      if [ ! -d "$up" ]; then reason="$(shown_path "$up") is not a folder"; fi
      problem="cannot be made ($reason)"
    fi
  elif [ ! -w "$data" ] || [ ! -x "$data" ] || ! owner_may_write "$data"; then
    problem="cannot be written (permission denied)"
  else
    mode=$((8#$(stat -L -c %a -- "$data")))
    if ((mode & 8#022)); then
      printf 'Warning: other users can write to your data folder %s (mode %04o) and change your saves; %s\n' \
        "$shown_data" "$mode" "chmod 700 it to keep them yours." >&2
    fi
  fi
  if [ -n "$problem" ]; then
    echo "The data folder for your saves and settings, $shown_data, $problem:" \
      "give --backup and --settings to keep them elsewhere, or set XDG_DATA_HOME to another folder." >&2
    exit 2
  fi
  if [ "$backup_given" = 0 ]; then
    backup="$data/sarvo.brm"
    extra+=(--backup "$backup")
    # The saves an earlier version kept beside the program in a build folder:
    # the newest is copied (never moved, never over a file) the first time.
    if [ ! -e "$backup" ]; then
      old=""
      for f in "$root"/build/media-*/host/sarvo.brm; do
        if [ -f "$f" ] && { [ -z "$old" ] || [ "$f" -nt "$old" ]; }; then old="$f"; fi
      done
      if [ -n "$old" ]; then
        if ! copy="$(mktemp "$data/.sarvo.brm.XXXXXX" 2>/dev/null)" || ! cp -- "$old" "$copy"; then
          rm -f "${copy:-}"
          echo "Your saved games in $(shown_path "$old") could not be copied to $(shown_path "$backup");" \
            "the game was not started." >&2
          exit 1
        fi
        # A link never replaces a file that appeared meanwhile.
        if ln -- "$copy" "$backup" 2>/dev/null; then
          echo "Your saved games were copied from $(shown_path "$old") to $(shown_path "$backup")." >&2
        fi
        rm -f "$copy"
      fi
    fi
  fi
  if [ "$headless" = 0 ] && [ "$settings_given" = 0 ]; then
    extra+=(--settings "$data/sarvo-settings.ini")
  fi
fi

# The program for the files.
if [ -n "${SARVO_RUN_PROGRAM:-}" ]; then
  program="$SARVO_RUN_PROGRAM"
else
  dir="$("$root/scripts/media-build.sh" --bios "$bios" --disc "$disc" --print-dir)"
  program="$dir/host/SarvoRecomp"
fi

# Numbers our tools read from proven bytes of the files that differ from the
# table's: the build went on, and every start repeats the report's summary.
report="$(dirname "$program")/sarvo_product_media/media_report.txt"
if [ -f "$report" ]; then
  summary="$(grep -m1 '^summary: ' "$report" || true)"
  differences="${summary##*differences of reading: }"
  if [[ "$differences" =~ ^[0-9]+$ ]] && ((differences > 0)); then
    echo "media: ${summary#summary: } (listed in $(shown_path "$report"); please send that file with a report)" >&2
  fi
fi
exec "$program" "${args[@]}" "${extra[@]}"
