#!/usr/bin/env bash
# Every image check of the image table on the user's files (SARVO_FIRMWARE,
# SARVO_DISC): the build must go through; differences of reading are printed.
# Exit 77 (skipped) without the files.
#   real_images.sh SARVO_MEDIA TABLE
set -euo pipefail
if [ -z "${SARVO_FIRMWARE:-}" ] || [ -z "${SARVO_DISC:-}" ]; then
  echo "skipped: set SARVO_FIRMWARE and SARVO_DISC to the user's firmware and disc"
  exit 77
fi
out=$(mktemp -d "${TMPDIR:-/tmp}/sarvo-media-real-XXXXXX")
trap 'rm -rf "$out"' EXIT
"$1" --table "$2" --firmware "$SARVO_FIRMWARE" --disc "$SARVO_DISC" --out "$out" --quiet
# The differences of reading, if any, and the summary.
grep '^difference of reading: ' "$out/media_report.txt" || true
grep -m1 '^summary: ' "$out/media_report.txt"
