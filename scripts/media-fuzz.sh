#!/usr/bin/env bash
# Builds the media build's libFuzzer target (the program unpacker, the ISO 9660
# lookup and the effect bank's blocks over arbitrary bytes) with clang and
# sanitizers and runs it:
#   scripts/media-fuzz.sh [SECONDS (default 60)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${SARVO_MEDIA_FUZZ_BUILD:-$root/build-media-fuzz}
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root" \
  "$root/images/media/fuzz/media_fuzz.cpp" "$root/images/media/unpack.cpp" "$root/images/media/iso9660.cpp" \
  "$root/images/media/media_z80.cpp" -o "$out/media_fuzz"
printf '\x01\xb3\x00\x41\x42\xfe\x00\xf8\x00' > "$out/corpus/seed_unpack"
exec "$out/media_fuzz" -max_total_time="${1:-60}" -max_len=8192 "$out/corpus"
