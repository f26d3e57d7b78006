#!/usr/bin/env bash
# Builds the QA control's libFuzzer target (line framing and command
# interpreter) with clang and sanitizers and runs it:
#   scripts/qa-fuzz.sh [SECONDS (default 600)] [extra libFuzzer options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${SARVO_QA_FUZZ_BUILD:-$root/build-qa-fuzz}
seconds="${1:-600}"
shift || true
mkdir -p "$out/corpus" "$out/seeds" "$out/artifacts"
s="$root/services"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root" \
  "$s/fuzz/qa_line_fuzz.cpp" "$s/line_server.cpp" "$s/qa_control.cpp" "$s/qa_commands.cpp" "$s/qa_inspect.cpp" \
  -o "$out/qa_line_fuzz"
# Seeds: the first byte picks the read size.
printf '\x05status\ninspect\nread ram 0xFFF0 16\nwrite prg 0x10 0xAB\n' > "$out/seeds/commands"
printf '\x3fpad 1 0xfff\npause 1\nstep 100000\nstep 1\npause 0\nquit\ncapture shot.ppm\ncapture ../x\n' > "$out/seeds/control"
printf '\x00GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' > "$out/seeds/http"
printf '\x01a\0b\r\n\r\n\t \r\nstatus x\n' > "$out/seeds/framing"
{ printf '\x02'; head -c 3000 /dev/zero | tr '\0' 'x'; printf '\nstatus\n'; } > "$out/seeds/long"
# -close_fd_mask=1: the QA write trace is not printed here, but keep stdout quiet anyway.
exec "$out/qa_line_fuzz" "$out/corpus" "$out/seeds" -max_len=16384 -max_total_time="$seconds" \
  -dict="$s/fuzz/qa_line.dict" \
  -close_fd_mask=1 -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$@"
