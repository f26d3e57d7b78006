#!/usr/bin/env bash
# Installs what the build and the tests need (scripts/setup.sh --tests), builds
# and runs every test, then the same unit tests with sanitizers.
#
# The translators' reference tests (the 68000 and Z80 single-step tests) are
# not part of the repository: the build takes them from ../shared/m68000-tests
# and ../shared/z80-tests beside it, or from the folders that
# SARVO_M68K_TESTS_DIR and SARVO_Z80_TESTS_DIR name. The last line says which
# of them ran.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
source scripts/shown-path.sh
jobs=$(nproc)

reference=()
for name in SARVO_M68K_TESTS_DIR SARVO_Z80_TESTS_DIR; do
  if [ -n "${!name:-}" ]; then
    reference+=("-D$name=$(realpath -m -- "${!name}")")
  fi
done

# "68000 ran (from DIR)" or "68000 not run: ..." for one suite of the release
# build: its folder as the build has it, and whether its test is registered.
suite_state() {
  local what=$1 variable=$2 test=$3 dir
  dir=$(shown_path "$(realpath -m -- "$(sed -n "s/^$variable:PATH=//p" build/CMakeCache.txt)")")
  if ctest --test-dir build -N -R "^$test\$" | grep -q "Total Tests: 1\$"; then
    printf '%s ran (from %s)' "$what" "$dir"
  else
    printf '%s not run: no reference tests in %s (put them there or give %s=DIR)' "$what" "$dir" "$variable"
  fi
}

reference_line() {
  echo "Reference tests: $(suite_state 68000 SARVO_M68K_TESTS_DIR m68k_conformance_sample);" \
       "$(suite_state Z80 SARVO_Z80_TESTS_DIR z80_conformance_sample)."
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${reference[@]}"
cmake --build build -j "$jobs"
status=0
ctest --test-dir build -j "$jobs" --output-on-failure || status=$?
if [ "$status" -eq 0 ] && [ "${SARVO_SKIP_SANITIZE:-0}" != "1" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSARVO_SANITIZE=ON -DSARVO_BUILD_BENCH=OFF -DSARVO_LARGE_TESTS=OFF
  cmake --build build-asan -j "$jobs"
  ctest --test-dir build-asan -j "$jobs" --output-on-failure || status=$?
fi
reference_line
exit "$status"
