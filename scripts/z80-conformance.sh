#!/usr/bin/env bash
# Builds handlers from a directory of single-step Z80 reference tests through
# the step-function generator, runs them on the Z80 runtime and compares
# registers, flags, WZ, R, memory and T-states.
#
#   scripts/z80-conformance.sh DIR [--verbose N]
#
# Ends with "N passed, N failed, N skipped"; exit code 1 when a test failed.
# Work files go to build-z80-conformance/ (SARVO_Z80_CONFORMANCE_BUILD
# overrides it); -j3 by default (SARVO_JOBS overrides it).
set -euo pipefail
if [ $# -lt 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 DIR [--verbose N]" >&2
  exit 2
fi
dir=$(cd "$1" && pwd)
shift
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SARVO_Z80_CONFORMANCE_BUILD:-$root/build-z80-conformance}
jobs=${SARVO_JOBS:-3}
cxx=${CXX:-c++}
shards=12
flags=(-std=c++20 -Wall -Wextra -I"$root")
mkdir -p "$build"

# Rebuilds $1 from the remaining arguments when a source is newer.
stale() {
  local out=$1
  shift
  [ -e "$out" ] || return 0
  local src
  for src in "$@"; do
    [ "$src" -nt "$out" ] && return 0
  done
  return 1
}

cd "$build"
gen_src=("$root/images/z80/tool/z80gen_main.cpp" "$root/images/z80/z80_translate.cpp" "$root/images/z80/z80_json.cpp")
if stale z80gen "${gen_src[@]}" "$root/images/z80/z80_translate.h" "$root/images/z80/z80_json.h"; then
  echo "building the generator" >&2
  "$cxx" "${flags[@]}" -O2 -o z80gen "${gen_src[@]}"
fi

echo "generating handlers from $dir" >&2
./z80gen conformance --dir "$dir" --out-prefix "$build/conf" --shards "$shards"

units=(conf_table.cpp)
for ((i = 0; i < shards; i++)); do units+=("conf_$i.cpp"); done
deps=("$root/images/z80/z80_alu.h" "$root/runtime/z80.h" "$root/runtime/m68k.h" "$root/runtime/shortcut_counts.h")
todo=()
for u in "${units[@]}"; do
  if stale "${u%.cpp}.o" "$u" "${deps[@]}"; then todo+=("$u"); fi
done
if [ ${#todo[@]} -gt 0 ]; then
  echo "compiling ${#todo[@]} generated files" >&2
  printf '%s\n' "${todo[@]}" | xargs -P "$jobs" -I{} sh -c '"$0" "$@" -O1 -g0 -c {} -o "$(basename {} .cpp).o"' \
    "$cxx" "${flags[@]}"
fi
runner_src=("$root/images/z80/conformance/z80_conformance_main.cpp" "$root/runtime/z80.cpp" "$root/runtime/shortcut_counts.cpp"
            "$root/images/z80/z80_json.cpp")
objs=()
for u in "${units[@]}"; do objs+=("${u%.cpp}.o"); done
if stale z80_conformance "${runner_src[@]}" "${objs[@]}" "${deps[@]}"; then
  "$cxx" "${flags[@]}" -O2 -o z80_conformance "${runner_src[@]}" "${objs[@]}"
fi
exec ./z80_conformance "$dir" "$@"
