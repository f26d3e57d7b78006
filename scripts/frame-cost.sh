#!/usr/bin/env bash
# Where the host time of a headless run goes, counted by callgrind and grouped
# by component: the scheduler and step bookkeeping, the generated 68000
# handlers, the Z80, the CD hardware and its bus, the Genesis bus, video,
# sound and the rest (whose largest functions are listed: start-up, the disc
# reader, digests on other threads). Each as a share of all host instructions
# and as host instructions per frame. Code inlined from a header of ours
# counts with the component of that header.
#
# Usage: scripts/frame-cost.sh [--frames N] [--collect PATTERN] [--detail] program [arguments...]
#   --frames N         the frames the run makes (default: the last "frames=N"
#                      the program prints, else its own --frames argument)
#   --collect PATTERN  count only inside functions matching PATTERN
#                      (callgrind's --toggle-collect), e.g. '*run_frames*'
#   --detail           also the largest functions of every component
# Examples (the frame loops only: without start-up and other threads):
#   scripts/frame-cost.sh --collect '*run_frames*' build/tests/game_load/game_load_bench \
#     --frames 300 --warmup 30 --machine-only
#   scripts/frame-cost.sh --collect '*run_frame_loop*' build/tests/media/SarvoMediaTest \
#     --bios build/tests/media/synthetic/firmware.bin --disc build/tests/media/synthetic/disc.sgcdimg \
#     --backup /tmp/x.brm --headless --frames 300
set -euo pipefail
frames=""
collect=()
detail=0
while [ $# -gt 0 ]; do
  case "$1" in
    --frames) frames="$2"; shift 2 ;;
    --collect) collect=("--toggle-collect=$2"); shift 2 ;;
    --detail) detail=1; shift ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { sed -n '/^# Usage/,/^# Examples/p' "$0" | sed '$d' >&2; exit 2; }
[ -x "$1" ] || { echo "no program $1 (build it first)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/sarvo-frame-cost.XXXXXX")"
trap 'rm -rf "$work"' EXIT

if [ -z "$frames" ]; then
  for ((i = 2; i < $#; ++i)); do
    [ "${!i}" = "--frames" ] && { j=$((i + 1)); frames="${!j}"; }
  done
fi

echo "callgrind: $*" >&2
valgrind --tool=callgrind --callgrind-out-file="$work/run.cg" "${collect[@]}" "$@" >"$work/out.txt" 2>"$work/err.txt" ||
  { echo "the program failed:" >&2; tail -5 "$work/err.txt" >&2; exit 1; }
printed="$(grep -o 'frames=[0-9]*' "$work/out.txt" | tail -1 | cut -d= -f2 || true)"
[ -n "$printed" ] && frames="$printed"
[ -n "$frames" ] || { echo "how many frames? give --frames N" >&2; exit 2; }
callgrind_annotate --auto=no --threshold=100 "$work/run.cg" >"$work/ann.txt" 2>/dev/null

python3 - "$frames" "$work/ann.txt" "$detail" <<'PY'
import re, sys
frames = int(sys.argv[1])
detail = sys.argv[3] == '1'
groups = [
    ('scheduler and step bookkeeping',
     lambda f, fn: re.search(r'runtime/(cd_machine|machine|catalog|step_slots|m68k_step|time_base)\.(cpp|h)$', f)),
    ('68000 handlers', lambda f, fn: re.search(r'runtime/m68k\.(cpp|h)$', f) or (f == '???' and fn.startswith('m68k_'))),
    ('Z80', lambda f, fn: re.search(r'runtime/z80\.(cpp|h)$', f) or
     (f == '???' and (re.fullmatch(r'c[0-9a-fA-F]{4}', fn) or 'z80' in fn))),
    # (the disc reader and the SHA-256 of the digests and the build
    # fingerprint lie in segacd/ too, but are the host's: other)
    ('CD hardware and its bus', lambda f, fn: ('/segacd/' in f or f.startswith('segacd/')) and
     not re.search(r'segacd/(disc_image|sha256)\.(cpp|h)$', f)),
    ('Genesis bus', lambda f, fn: re.search(r'runtime/genesis_bus\.(cpp|h)$', f)),
    ('video', lambda f, fn: '/video/' in f or f.startswith('video/')),
    ('sound', lambda f, fn: '/sound/' in f or f.startswith('sound/')),
]
def function_of(fn):
    return re.sub(r'\(.*$', '', fn.split('::')[-1]) if '(' in fn else fn

def project_file(f):
    return f != '???' and not f.startswith('/usr/') and not f.startswith('./')

entries = []
total = 0
for line in open(sys.argv[2]):
    m = re.match(r'\s*([0-9,]+)(?: \([ 0-9.]+%\))?\s+(\S.*)$', line)
    if not m:
        continue
    ir = int(m.group(1).replace(',', ''))
    where = re.sub(r' \[[^\]]*\]$', '', m.group(2))
    if 'PROGRAM TOTALS' in where:
        total = ir
    else:
        entries.append((ir, where))
# Code inlined from the compiler's own headers counts with its function.
home = {}
for ir, where in entries:
    f, _, fn = where.partition(':')
    if project_file(f):
        home.setdefault(fn, f)
cost = {name: 0 for name, _ in groups}
other = {}
members = {name: {} for name, _ in groups}
for ir, where in entries:
    f, _, fn = where.partition(':')
    if not project_file(f) and fn in home:
        f = home[fn]
    for name, test in groups:
        if test(f, function_of(fn)):
            cost[name] += ir
            members[name][where] = members[name].get(where, 0) + ir
            break
    else:
        other[where] = other.get(where, 0) + ir
if total == 0:
    sys.exit('no profile totals')
rest = sum(other.values())
print(f'{frames} frames, {total:,} host instructions: {total / frames:,.0f} a frame')
print(f'{"component":<32} {"share":>7} {"per frame":>12}')
for name, _ in groups + [('other', None)]:
    ir = rest if name == 'other' else cost[name]
    print(f'{name:<32} {100 * ir / total:6.1f}% {ir / frames:12,.0f}')
members['other'] = other
for name, _ in (groups if detail else []) + [('other', None)]:
    print(f'largest in {name}:')
    for where, ir in sorted(members[name].items(), key=lambda kv: -kv[1])[:6]:
        print(f'  {100 * ir / total:5.1f}%  {where[:110]}')
PY
