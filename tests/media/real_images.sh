#!/usr/bin/env bash
# Every image check of the image table on the user's files (SARVO_FIRMWARE,
# SARVO_DISC); exit 77 (skipped) without them.
#   real_images.sh SARVO_MEDIA TABLE
set -euo pipefail
if [ -z "${SARVO_FIRMWARE:-}" ] || [ -z "${SARVO_DISC:-}" ]; then
  echo "skipped: set SARVO_FIRMWARE and SARVO_DISC to the user's firmware and disc"
  exit 77
fi
out=$(mktemp -d "${TMPDIR:-/tmp}/sarvo-media-real-XXXXXX")
trap 'rm -rf "$out"' EXIT
"$1" --table "$2" --firmware "$SARVO_FIRMWARE" --disc "$SARVO_DISC" --out "$out" --quiet
echo "every image check passed: $(grep -c '^[a-z].* base 0x' "$out/media_report.txt") images"
