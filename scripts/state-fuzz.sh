#!/usr/bin/env bash
# Builds the save-state reader's libFuzzer target with clang, AddressSanitizer,
# UndefinedBehaviorSanitizer and coverage of every library, and runs it:
# scripts/state-fuzz.sh [SECONDS (default 600)] [extra libFuzzer options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${SARVO_STATE_FUZZ_BUILD:-$root/build-state-fuzz}
seconds="${1:-600}"
shift || true
flags="-fsanitize=fuzzer-no-link -fsanitize-coverage-ignorelist=$root/services/fuzz/coverage_ignore.txt"
cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
  -DSARVO_SANITIZE=ON -DSARVO_STATE_FUZZ=ON \
  -DSARVO_BUILD_TESTS=OFF -DSARVO_BUILD_BENCH=OFF -DSARVO_LARGE_TESTS=OFF > /dev/null
cmake --build "$out" --target state_restore_fuzz -j 4
mkdir -p "$out/corpus" "$out/artifacts"
# Seeds: the valid images, and patches into the machine section (PCM bank,
# CD-DA position, line counter), work RAM, the FM, PSG and pipeline sections.
printf '\x01' > "$out/corpus/seed_valid"
printf '\x01\x90\x00\x01\x00\x01\x00\x20' > "$out/corpus/seed_machine"
printf '\x01\xd0\x2d\x19\x00\x04\x00\x12\x34\x56\x78' > "$out/corpus/seed_work_ram"
printf '\x01\xe8\x2d\x1a\x00\x08\x00\xff\xff\x00\x00\x01\x00\x00\x00' > "$out/corpus/seed_fm"
printf '\x00\x58\x00\x00\x00\x02\x00\x00\x00' > "$out/corpus/seed_no_crc"
# The disc images (paused, mid track skip, playing audio), and field values
# at the ends of their ranges: a leadout at the 32-bit limit, a frame counter
# moved on, a pickup far off the disc.
printf '\x11' > "$out/corpus/seed_disc_paused"
printf '\x21' > "$out/corpus/seed_disc_skip"
printf '\x31' > "$out/corpus/seed_disc_playing"
printf '\x28\x01\xff\xff\xff\x7f\x08\xff\xff\xff\x7f' > "$out/corpus/seed_field_leadout"
printf '\x38\x45\x00\x00\x00\x00\x00\x01\x00\x00' > "$out/corpus/seed_field_frame"
printf '\x18\x1b\x00\x00\x00\x80' > "$out/corpus/seed_field_pickup"
# Refusals of a state a CPU could not go on from, and of bytes a capture
# would not write again: the main CPU where no code lies, the sub CPU there
# (running, and held in reset), the Z80's T-states at the 64-bit limit, CD
# audio constant segments from all ones, a fast-read tick with a signature
# run that turns fast reads on (pickup moved onto the data track), the side
# values' zero word, a firmware byte and the pipeline's queue pointer.
printf '\x08\x3b\x00\x00\x40\x00' > "$out/corpus/seed_field_main_pc"
printf '\x08\x3e\xfe\xff\x07\x00' > "$out/corpus/seed_field_sub_pc"
printf '\x08\x3e\xfe\xff\x07\x00\x5e\x00' > "$out/corpus/seed_field_sub_held"
printf '\x08\x61\xff\xff\xff\xff\xff\xff\xff\xff' > "$out/corpus/seed_field_tstates"
printf '\x08\x6a\xff\xff\xff\xff\xff\xff\xff\xff' > "$out/corpus/seed_field_constant_start"
printf '\x08\x6b\xff\xff\xff\xff' > "$out/corpus/seed_field_constant_step"
printf '\x38\x1b\x64\x00\x00\x00\x62\x00\x00\x00\x00\x00\x00\x00\x00\x66\x05\x00\x00\x00' \
  > "$out/corpus/seed_field_fast_read"
printf '\x08\x68\x01\x00\x00\x00' > "$out/corpus/seed_field_side_zero"
printf '\x08\x77\x01' > "$out/corpus/seed_field_firmware"
printf '\x08\x7b\x01' > "$out/corpus/seed_field_queue"
# States the Z80 or the sound could not go on from: the Z80 in the zeros
# after its program, an FM and a PSG remainder that are not those of the
# frame's end, the YM2612's busy bit.
printf '\x08\x40\x00\x01' > "$out/corpus/seed_field_z80_pc"
printf '\x08\x8e\xcf\x02\x00\x00' > "$out/corpus/seed_field_fm_remainder"
printf '\x08\x93\x80\x00\x00\x00' > "$out/corpus/seed_field_psg_remainder"
printf '\x08\x86\x80' > "$out/corpus/seed_field_ym_busy"
for region in 0 1 2 3 4 5 6 7 8 9 10 11; do
  printf "\\x05\\x10\\x00\\x$(printf %02x $region)\\x00\\x02\\x00\\x07\\xff" > "$out/corpus/seed_region_$region"
done
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
exec "$out/services/state_restore_fuzz" "$out/corpus" -max_total_time="$seconds" -timeout=30 \
  -rss_limit_mb=4096 -max_len=512 -len_control=0 -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$@"
