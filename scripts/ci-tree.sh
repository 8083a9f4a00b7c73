#!/usr/bin/env bash
# Checks the committed tree before anything is built: no tracked file whose
# name or any folder on its path starts with "-" (a command line takes it for
# an option: rm *, tar, grep -r), and no tracked file over 512 KiB (pictures
# and build output belong to the build, not to the history).
# Prints one line per offender; exits 1 if there is any, 0 otherwise.
#
#   scripts/ci-tree.sh [REPOSITORY]        (default: the one holding this script)
set -euo pipefail
repo=${1:-"$(dirname "$0")/.."}
cd "$repo"
limit=$((512 * 1024))

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# "MODE OBJECT STAGE<TAB>PATH" of every tracked file, as the index has it.
git ls-files -z -s >"$work/index"
: >"$work/sizes"

paths=()
objects=()
while IFS= read -r -d '' record; do
    paths+=("${record#*$'\t'}")
    record=${record%%$'\t'*}
    record=${record#* }
    objects+=("${record%% *}")
done <"$work/index"
# The sizes of what is committed or staged, in one call (the working tree of
# a clean clone holds the same).
if [ ${#objects[@]} -gt 0 ]; then
    printf '%s\n' "${objects[@]}" | git cat-file --batch-check='%(objecttype) %(objectsize)' >"$work/sizes"
fi
mapfile -t sizes <"$work/sizes"

bad=0
for i in "${!paths[@]}"; do
    path=${paths[$i]}
    case "/$path" in
    */-*)
        echo "tree: name starts with '-': ./$path"
        bad=1
        ;;
    esac
    # A submodule's commit is not here: only files count.
    read -r type size <<<"${sizes[$i]:-}"
    if [ "${type:-}" = blob ] && [ "$size" -gt "$limit" ]; then
        echo "tree: over 512 KiB ($size bytes): ./$path"
        bad=1
    fi
done

if [ "$bad" -ne 0 ]; then
    exit 1
fi
echo "tree: ${#paths[@]} tracked files, none named -*, none over 512 KiB"
