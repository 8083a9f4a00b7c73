#!/usr/bin/env bash
# Builds everything (Debug) and runs the whole test suite: unit tests and the
# end-to-end tests of the real program under the controller emulator.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/deps.sh
vx_need_packages "${VX_BUILD_PACKAGES[@]}"

jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset debug >/dev/null
cmake --build --preset debug -j"$jobs"
ctest --preset debug -j"$jobs" "$@"
