#!/usr/bin/env bash
# Builds the CD hardware fuzz target with clang, libFuzzer, ASan and UBSan,
# and runs it for a short while when given a number of seconds.
#   segacd/fuzz/build.sh [seconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="$root/build-fuzz"
mkdir -p "$out"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" "$root"/segacd/fuzz/cd_hardware_fuzz.cpp \
  "$root"/segacd/{cd_hardware,cd_memory,gate_array,pcm,cdd,cdda,cdc,stamp}.cpp \
  -o "$out/cd_hardware_fuzz"
if [ "${1:-0}" != "0" ]; then
  "$out/cd_hardware_fuzz" -max_total_time="$1" -max_len=8192 -rss_limit_mb=2048
fi
