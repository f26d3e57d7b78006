#!/usr/bin/env bash
# Host instructions per emulated 68000 instruction on the CPU-bound test
# programs, counted by callgrind, for each path of translator_bench: the whole
# step, and how much of it is the step path, the generated handler (with its
# memory accesses) and the benchmark's own loop.
# Usage: scripts/step-cost.sh [build dir (default build)] [programs (default "0 1 2 3")]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
programs="${2:-0 1 2 3}"
bench="$build/images/translator/translator_bench"
[ -x "$bench" ] || { echo "no $bench (build the target translator_bench)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/sarvo-step-cost.XXXXXX")"
trap 'rm -rf "$work"' EXIT

printf '%-12s %-8s %12s %8s %8s %8s %8s\n' path program instructions total step handler loop
for path in Slots Catalog Full Indexed Trusted HandlerOnly; do
  for p in $programs; do
    out="$work/$path.$p"
    # One run of the program; only the stepping loop is counted.
    valgrind --tool=callgrind --callgrind-out-file="$out.cg" '--toggle-collect=*Bench::run*' \
      "$bench" --benchmark_filter="BM_Program/$path/program:$p\$" --benchmark_min_time=0 \
      >"$out.txt" 2>/dev/null
    callgrind_annotate --auto=no --threshold=100 "$out.cg" >"$out.ann" 2>/dev/null
    python3 - "$path" "$p" "$out.txt" "$out.ann" <<'PY'
import re, sys
path, program, txt, ann = sys.argv[1:]
m = re.search(r'instructions_per_run=([0-9.]+)(k|M)?', open(txt).read())
if not m:
    sys.exit(0)  # this build has no such path
n = float(m.group(1)) * {'k': 1e3, 'M': 1e6, None: 1}[m.group(2)]
total = step = loop = 0
for line in open(ann):
    m = re.match(r'\s*([0-9,]+) \([ 0-9.]+%\)\s+(\S.*)$', line)
    if not m: continue
    ir = int(m.group(1).replace(',', ''))
    where = m.group(2)
    if 'PROGRAM TOTALS' in where:
        total = ir
    elif 'step_bench.cpp' in where:
        loop += ir
    elif re.search(r'runtime/(catalog\.(cpp|h)|m68k_step\.h|step_slots\.h)|catalog_step|m68k_step_record|m68k_find_record|words_match', where):
        step += ir
handler = total - step - loop
print(f'{path:<12} {program:<8} {int(n):>12} {total/n:8.1f} {step/n:8.1f} {handler/n:8.1f} {loop/n:8.1f}')
PY
  done
done
