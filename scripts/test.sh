#!/usr/bin/env bash
# Builds everything (Debug) and runs the whole test suite: unit tests and the
# end-to-end tests of the real program under the controller emulator.
#
#   scripts/test.sh [--preset NAME] [CTEST ARGUMENTS...]
#
# --preset NAME builds and tests with another preset of CMakePresets.json
# instead of debug, e.g. asan (the same suite under AddressSanitizer and
# UBSan, in build/asan). The other arguments go to ctest, e.g. -R Player.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/deps.sh

preset=debug
case "${1:-}" in
--preset)
    [ $# -ge 2 ] && [ -n "$2" ] || { echo "test.sh: --preset wants a name, e.g. asan" >&2; exit 2; }
    preset=$2
    shift 2
    ;;
--preset=*)
    preset=${1#--preset=}
    shift
    ;;
-h | --help)
    sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
esac
case "$preset" in
debug | asan) ;;
*) echo "test.sh: unknown preset '$preset' (debug, asan)" >&2; exit 2 ;;
esac

vx_need_packages "${VX_PACKAGES_BUILD[@]}" "${VX_PACKAGES_TEST[@]}"

jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j"$jobs"
ctest --preset "$preset" -j"$jobs" "$@"
