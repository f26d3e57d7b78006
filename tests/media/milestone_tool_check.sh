#!/usr/bin/env bash
# The game's milestone tool, built for the synthetic files as the product for
# the user's files builds it: it boots them and reports. The synthetic
# firmware starts as the game's does, but nothing of it lies where the game's
# resident program lies, so the run passes the first milestone, misses the
# second and says what was reached (exit 1). Files named in the environment
# work as the options do; missing or unreadable files are a set-up error
# (exit 2).
#   milestone_tool_check.sh SYNTH_MILESTONES SYNTHETIC_DIR
set -uo pipefail
tool="$1"
synth="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/sarvo-milestone-tool-XXXXXX")"
trap 'rm -rf "$work"' EXIT
failed=0

# expect NAME STATUS PATTERN... -- COMMAND...: the exit status and every
# pattern (grep -E) in what the command printed.
expect() {
  local name="$1" want="$2" status=0 pattern
  shift 2
  local patterns=()
  while [ "$1" != "--" ]; do patterns+=("$1"); shift; done
  shift
  "$@" > "$work/out.txt" 2>&1 || status=$?
  if [ "$status" != "$want" ]; then
    echo "$name: exit $status, expected $want"
    cat "$work/out.txt"
    failed=1
    return
  fi
  for pattern in "${patterns[@]}"; do
    if ! grep -Eq -- "$pattern" "$work/out.txt"; then
      echo "$name: no line matches '$pattern' in:"
      cat "$work/out.txt"
      failed=1
    fi
  done
}

reached=('^reached at frame +1: firmware start: the main CPU runs the firmware$'
         "^missed: the sub CPU runs the firmware's resident program \(not within [0-9]+ frames; frame [0-9]+: main 0x"
         '^what was reached:$' '^  last milestone passed: firmware start: the main CPU runs the firmware \(frame 1\)$'
         '^  sub CPU at 0x[0-9A-F]{6}: ')
files=(--bios "$synth/firmware.bin" --disc "$synth/disc.sgcdimg")
expect "the synthetic files" 1 "${reached[@]}" -- env -u SARVO_FIRMWARE -u SARVO_DISC "$tool" "${files[@]}"
expect "the files from the environment" 1 "${reached[@]}" -- \
  env SARVO_FIRMWARE="$synth/firmware.bin" SARVO_DISC="$synth/disc.sgcdimg" "$tool"
expect "no files" 2 '^usage: sarvo_milestones --bios FILE --disc FILE$' -- \
  env -u SARVO_FIRMWARE -u SARVO_DISC "$tool"
expect "a firmware that is not there" 2 "^cannot read $work/none.bin\$" -- \
  "$tool" --bios "$work/none.bin" --disc "$synth/disc.sgcdimg"
expect "a disc that is not there" 2 "^setup failed: disc $work/none.sgcdimg: cannot open image$" -- "$tool" --bios "$synth/firmware.bin" --disc "$work/none.sgcdimg"

if [ "$failed" = 0 ]; then echo "the milestone tool boots the synthetic files and reports what it reached"; fi
exit "$failed"
