#!/usr/bin/env bash
# Installs what the build and the tests need (scripts/setup.sh --tests), builds
# and runs every test, then the same unit tests with sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure
if [ "${SARVO_SKIP_SANITIZE:-0}" != "1" ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSARVO_SANITIZE=ON -DSARVO_BUILD_BENCH=OFF -DSARVO_LARGE_TESTS=OFF
  cmake --build build-asan -j "$jobs"
  ctest --test-dir build-asan -j "$jobs" --output-on-failure
fi
