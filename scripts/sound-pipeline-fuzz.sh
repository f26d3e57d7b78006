#!/usr/bin/env bash
# Builds the audio pipeline's libFuzzer target (save-state blob loader) with
# clang and sanitizers and runs it: scripts/sound-pipeline-fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${SARVO_SOUND_FUZZ_BUILD:-$root/build-sound-pipeline-fuzz}
mkdir -p "$out/corpus"
s="$root/sound"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$root" $(sdl2-config --cflags) \
  "$s/fuzz/audio_pipeline_fuzz.cpp" "$s/audio_pipeline.cpp" "$s/cd_audio_spans.cpp" "$s/audio_output.cpp" \
  "$s/bridge.cpp" "$s/fast_forward.cpp" "$s/wav.cpp" "$root/host/file_checks.cpp" "$s/fm.cpp" "$s/psg.cpp" "$s/ym2612.cpp" \
  $(sdl2-config --libs) -o "$out/audio_pipeline_fuzz"
printf '\x10\x00\x00\x00\x00' > "$out/corpus/seed_patch_record"
printf '\x50\x81\x03\x00\x01\x00\x00\x00' > "$out/corpus/seed_patch_spans"
exec "$out/audio_pipeline_fuzz" -max_total_time="${1:-60}" "$out/corpus"
