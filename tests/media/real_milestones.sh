#!/usr/bin/env bash
# Builds the product for the user's files (SARVO_FIRMWARE, SARVO_DISC) in its
# digest-named build folder, as scripts/run.sh does, and runs the game's
# headless milestones; exit 77 (skipped) without the files.
set -euo pipefail
if [ -z "${SARVO_FIRMWARE:-}" ] || [ -z "${SARVO_DISC:-}" ]; then
  echo "skipped: set SARVO_FIRMWARE and SARVO_DISC to the user's firmware and disc"
  exit 77
fi
root="$(cd "$(dirname "$0")/../.." && pwd)"
dir=$("$root/scripts/media-build.sh" --bios "$SARVO_FIRMWARE" --disc "$SARVO_DISC" --target sarvo_milestones --print-dir)
"$dir/host/sarvo_milestones" --bios "$SARVO_FIRMWARE" --disc "$SARVO_DISC"
