#!/usr/bin/env bash
# Sets up, builds and runs the program; arguments go to the program.
#
#   scripts/run.sh --bios FIRMWARE --disc DISC [program options]
#
# The first run for a firmware and disc builds the program from them (see
# scripts/media-build.sh; it says how long it takes and shows its progress);
# later runs for the same files start at once. Without --bios and --disc the
# program is built without code images and prints its usage.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
bios=""
disc=""
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; ++i)); do
  case "${args[i]}" in
    --bios) bios="${args[i + 1]}" ;;
    --disc) disc="${args[i + 1]}" ;;
  esac
done
if [ -n "$bios" ] && [ -n "$disc" ] && [ -f "$bios" ] && [ -f "$disc" ]; then
  dir="$("$root/scripts/media-build.sh" --bios "$bios" --disc "$disc" --print-dir)"
  exec "$dir/host/SarvoRecomp" "$@"
fi
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target SarvoRecomp
exec "$root/build/host/SarvoRecomp" "$@"
