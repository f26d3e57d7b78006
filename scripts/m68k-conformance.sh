#!/usr/bin/env bash
# Translates the instruction of every 68000 reference test in DIR through the
# generator, compiles the handlers, runs each one through m68k_step_record on
# a flat memory and compares the final state. Ends with the line
# "N passed, N failed, N skipped"; exits non-zero when a test failed.
#
#   scripts/m68k-conformance.sh DIR
#
# Environment: SARVO_CONFORMANCE_BUILD (build directory, default
# build-conformance), JOBS (parallel compile jobs, default 3).
set -euo pipefail
if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 DIR (a directory of *.json.bin reference tests)" >&2
  exit 2
fi
dir=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SARVO_CONFORMANCE_BUILD:-$root/build-conformance}
jobs=${JOBS:-3}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSARVO_M68K_CONFORMANCE_FULL=ON -DSARVO_M68K_TESTS_DIR="$dir" >/dev/null
cmake --build "$build" -j "$jobs" --target m68k_conformance
"$build/images/translator/m68k_conformance" "$dir"
