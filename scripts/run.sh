#!/usr/bin/env bash
# Sets up, builds and runs the program; arguments go to the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target SarvoRecomp
exec "$root/build/host/SarvoRecomp" "$@"
