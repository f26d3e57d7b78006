#!/usr/bin/env bash
# Builds the sound chips' libFuzzer target (save-state sections and register
# streams) with clang and sanitizers and runs it: scripts/sound-chips-fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${SARVO_SOUND_FUZZ_BUILD:-$root/build-sound-chips-fuzz}
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$root" \
  "$root/sound/fuzz/chips_state_fuzz.cpp" "$root/sound/fm.cpp" "$root/sound/psg.cpp" "$root/sound/ym2612.cpp" \
  -o "$out/chips_state_fuzz"
printf '\x06\x00\x22\x01\x0b\x00\x28\x01\xf0\x00\xb0\x01\x3f' > "$out/corpus/seed_registers"
printf '\x05\x10\x00\x07' > "$out/corpus/seed_patch_ym"
printf '\x04\x30\x00\x01' > "$out/corpus/seed_patch_psg"
printf '\x03\x00\x00\x00' > "$out/corpus/seed_patch_fm"
exec "$out/chips_state_fuzz" -max_total_time="${1:-60}" "$out/corpus"
