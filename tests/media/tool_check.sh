#!/usr/bin/env bash
# sarvo_media --check, as the scripts ask it before they make a build folder:
# the synthetic files pass with their values overlay and nothing is written;
# against the table's own values they are refused with the line of the first
# failed check.
#   tool_check.sh SARVO_MEDIA TABLE SYNTHETIC_DIR
set -euo pipefail
tool="$1"
table="$2"
synth="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/sarvo-media-check-XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
files=(--table "$table" --firmware "$synth/firmware.bin" --disc "$synth/disc.sgcdimg")
"$tool" "${files[@]}" --values "$synth/values.txt" --check --quiet
if [ -n "$(ls -A)" ]; then
  echo "--check wrote into the working folder: $(ls -A)"
  exit 1
fi
status=0
"$tool" "${files[@]}" --check --quiet 2> refused.txt || status=$?
if [ "$status" != 1 ] || ! grep -q '^media: firmware: crc32 failed: expected ' refused.txt; then
  echo "not refused as expected (exit $status):"
  cat refused.txt
  exit 1
fi
status=0
"$tool" "${files[@]}" --check --out "$work/out" 2> usage.txt || status=$?
if [ "$status" != 2 ] || [ -e "$work/out" ]; then
  echo "--check with --out: exit $status"
  exit 1
fi
echo "--check passed the synthetic files, refused them against the table and wrote nothing"
