#!/usr/bin/env bash
# The xmlt unit tests with glibc's malloc and once more with each allocator
# that programs preload or link in its place (jemalloc, mimalloc, tcmalloc),
# and under each a long loop of handing strings to the library and freeing
# them that checks resident memory stays flat. A crash, a failing test, a
# library that does not load or growing memory fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/deps.sh

# The allocators (package:library file) and what the tests' build needs.
allocators=("${VX_ALLOCATORS[@]}")
vx_need_packages "${VX_PACKAGES_BUILD[@]}" "${VX_PACKAGES_TEST[@]}" "${VX_PACKAGES_ALLOCATORS[@]}"

tests=(xmlt_test_decode xmlt_test_dtd xmlt_test_edit xmlt_test_parse xmlt_test_serialize xmlt_test_store
       xmlt_test_tree)
soak=xmlt_handover_soak
cmake --preset debug >/dev/null
cmake --build --preset debug -j2 --target "${tests[@]}" "$soak"
bin=build/debug/tests/xmlt

log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=0

# Runs one program with the allocator preloaded (none: glibc's own); prints
# the last line of its output, or on failure why and the end of its output.
run() {
    local lib=$1 label=glibc
    shift
    local rc=0
    [ -z "$lib" ] || label=$(basename "$lib")
    LD_PRELOAD="$lib" "$@" >"$log" 2>&1 || rc=$?
    if [ "$rc" -ne 0 ]; then
        echo "FAILED under $label: $* (exit status $rc)"
        tail -n 40 "$log"
        failed=1
        return 0
    fi
    echo "ok     under $label: $*: $(tail -n 1 "$log")"
}

# glibc's malloc first: CI runs the suite itself under the sanitizers, whose
# allocator the soak does not judge (its quarantine grows), so resident
# memory under the plain allocator is measured here.
for t in "${tests[@]}"; do
    run "" "$bin/$t"
done
run "" "$bin/$soak" 1000000

for a in "${allocators[@]}"; do
    pkg=${a%%:*}
    name=${a#*:}
    files=$(dpkg -L "$pkg")
    lib=
    for f in $files; do
        if [ "$(basename "$f")" = "$name" ] && [ -e "$f" ]; then
            lib=$f
        fi
    done
    if [ -z "$lib" ]; then
        echo "FAILED: $name is not in package $pkg"
        failed=1
        continue
    fi
    # The loader only warns about a library it cannot preload: make sure it
    # is really there.
    maps=$(LD_PRELOAD="$lib" cat /proc/self/maps 2>&1)
    case "$maps" in
    *"$name"*) ;;
    *)
        echo "FAILED: $lib does not load with LD_PRELOAD"
        failed=1
        continue
        ;;
    esac
    for t in "${tests[@]}"; do
        run "$lib" "$bin/$t"
    done
    run "$lib" "$bin/$soak" 1000000
done

if [ "$failed" -ne 0 ]; then
    echo "ci-allocators: FAILED"
    exit 1
fi
echo "ci-allocators: all passed"
