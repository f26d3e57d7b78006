#!/usr/bin/env bash
# Builds the Z80 generator's libFuzzer target with clang and sanitizers and
# runs it: scripts/z80-fuzz.sh [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${SARVO_Z80_FUZZ_BUILD:-$root/build-z80-fuzz}
mkdir -p "$out/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I"$root" \
  "$root/images/z80/fuzz/z80_translate_fuzz.cpp" "$root/images/z80/z80_translate.cpp" "$root/images/z80/z80_json.cpp" \
  -o "$out/z80_translate_fuzz"
printf '\x00\x01\x08\xdd\xcb\x05\x46' > "$out/corpus/seed_indexed_cb"
printf '\x22\x00\x88\xfd\x2a\x34\x12' > "$out/corpus/seed_dynamic"
printf '[{"name":"00 0000","initial":{"pc":1,"ram":[[1,0]]}}]' > "$out/corpus/seed_json"
exec "$out/z80_translate_fuzz" -max_total_time="${1:-60}" "$out/corpus"
