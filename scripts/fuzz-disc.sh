#!/usr/bin/env bash
# Builds the SGCDIMG1 reader's libFuzzer target with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, writes seed images and fuzzes.
# Usage: scripts/fuzz-disc.sh [seconds (default 600)] [extra libFuzzer options...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-fuzz"
seconds="${1:-600}"
shift || true
mkdir -p "$out/corpus" "$out/seeds" "$out/artifacts"

san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
common="-std=c++20 -O1 -g -I$root"
clang++ $common $san -fsanitize=fuzzer \
  "$root/fuzz/disc_image_open_fuzz.cpp" "$root/segacd/disc_image.cpp" "$root/segacd/sha256.cpp" \
  -lcrypto -o "$out/disc_image_open_fuzz"
# The seed writer takes the sector EDC from the decoder's code: the rest of
# that file (and what it calls) is left out by the linker.
clang++ $common -ffunction-sections -Wl,--gc-sections "$root/fuzz/make_disc_seeds.cpp" \
  "$root/segacd/tests/disc_image_writer.cpp" "$root/segacd/cdc.cpp" "$root/segacd/sha256.cpp" -lcrypto \
  -o "$out/make_disc_seeds"
"$out/make_disc_seeds" "$out/seeds"

# Seed images are about 0.5 MB; -max_len leaves room for them to grow a little.
exec "$out/disc_image_open_fuzz" "$out/corpus" "$out/seeds" \
  -max_len=1200000 -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=30 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$@"
