#!/usr/bin/env bash
# The picture pipeline against Pillow, in one run:
#  (a) the dithering kernels alone on a 1600 x 1200 picture, 16 levels, beside
#      Pillow's quantize step on the same picture (CPU time, best of 15 runs
#      in each of three rounds that take turns);
#  (b) the whole host pipeline of `show` as a process, start-up included
#      (decode a 1600 x 1200 and a 4000 x 3000 JPEG, fit into 1600 x 1200, gray,
#      dither to 16 levels, write PGM) beside Pillow's script doing the same,
#      timed with hyperfine; peak memory with /usr/bin/time;
#  (c) the same writing the preview as PNG (`show --out preview.png`) beside
#      Pillow's script saving its PNG, for the same two pictures.
#
# Usage: bench/picture/compare.sh [BUILD_DIR]     (default build/release)
# VX_SHOW_CMD is the command timed for our pipeline, with {in} and {out} for
# the picture and the PGM to write; by default the tool itself,
# vx3260 show --out {out} {in} (the driver program picture_show does the same
# without the tool's command line: VX_SHOW_CMD='BUILD/bench/picture/picture_show {in} {out}').
# VX_SHOW_PNG_CMD likewise for (c) (default the same tool command, {out} a .png),
# for instance another build's tool to compare with. VX_BENCH_PARTS picks the
# parts to run (default "a b c").
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/deps.sh
vx_need_packages "${VX_PACKAGES_BUILD[@]}" "${VX_PACKAGES_TEST[@]}" "${VX_PACKAGES_BENCH[@]}"

build=${1:-build/release}
if [ ! -x "$build/bench/picture/bench_dither" ] || [ ! -x "$build/src/cli/vx3260" ]; then
    cmake --preset release >/dev/null
    cmake --build "$build" --target bench_dither vx3260 -j2
fi
show_cmd=${VX_SHOW_CMD:-"$build/src/cli/vx3260 show --out {out} {in}"}
show_png_cmd=${VX_SHOW_PNG_CMD:-"$build/src/cli/vx3260 show --out {out} {in}"}
parts=${VX_BENCH_PARTS:-a b c}
want() { [[ " $parts " == *" $1 "* ]]; }
python=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", a / b }'; }

# "CPU_MS PEAK_KB" of a command (a word list): best CPU time of 5 runs.
cpu_and_peak() {
    local best="" peak=0 i line cpu kb
    for i in 1 2 3 4 5; do
        # shellcheck disable=SC2086
        line=$( { /usr/bin/time -f '%U %S %M' $1 >/dev/null; } 2>&1)
        line=${line##*$'\n'}
        read -r cpu kb < <(awk '{ printf "%.0f %d\n", ($1 + $2) * 1000, $3 }' <<<"$line")
        if [ -z "$best" ] || [ "$cpu" -lt "$best" ]; then best=$cpu; fi
        if [ "$kb" -gt "$peak" ]; then peak=$kb; fi
    done
    echo "$best $peak"
}

if want a; then
    # Three rounds, ours and Pillow's one after the other, and the best of each
    # kernel over all rounds: a shared machine that slows down for a while then
    # weighs on both sides alike.
    echo "=== (a) dithering kernels, 1600 x 1200, 16 levels (CPU ms, best of 3 x 15) ==="
    rounds=""
    for round in 1 2 3; do
        rounds+=$("$build/bench/picture/bench_dither" "$work/gray.pgm" 15)$'\n'
        rounds+=$("$python" bench/picture/pillow_quantize.py "$work/gray.pgm" 15)$'\n'
    done
    # The best time of each kernel, in the order they first appear.
    best=$(awk 'NF >= 3 && $3 == "ms" {
                    if (!($1 in t)) { order[++n] = $1; t[$1] = $2 }
                    else if ($2 < t[$1]) t[$1] = $2
                }
                END { for (i = 1; i <= n; ++i) printf "%s %.3f ms\n", order[i], t[order[i]] }' <<<"$rounds")
    echo "$best"
    fs=$(awk '$1 == "fs" { print $2 }' <<<"$best")
    pil=$(awk '$1 == "pillow_fs" { print $2 }' <<<"$best")
    echo "Floyd-Steinberg: $(ratio "$pil" "$fs")x Pillow's quantize step (target 10x)"
fi

"$python" bench/picture/make_photos.py "$work" 1600x1200 4000x3000
mean() { "$python" -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print("%.1f" % (r[int(sys.argv[2])]["mean"]*1e3))' "$1" "$2"; }

# One picture through both pipelines, writing EXT: wall time side by side
# (hyperfine), CPU time and peak memory; TARGET is the wanted ratio.
side_by_side() {
    local size=$1 ext=$2 cmd=$3 target=$4 in ours_cmd pil_cmd ours_ms pil_ms ours_cpu ours_kb pil_cpu pil_kb
    in=$work/photo-$size.jpg
    ours_cmd=${cmd//\{in\}/$in}
    ours_cmd=${ours_cmd//\{out\}/$work/ours-$size.$ext}
    pil_cmd="$python bench/picture/pillow_show.py $in $work/pillow-$size.$ext"
    hyperfine -N --warmup 3 --runs 20 --export-json "$work/$size-$ext.json" \
        -n "ours $size $ext" "$ours_cmd" -n "pillow $size $ext" "$pil_cmd" >"$work/$size-$ext.txt"
    ours_ms=$(mean "$work/$size-$ext.json" 0)
    pil_ms=$(mean "$work/$size-$ext.json" 1)
    # CPU time (user + system, best of 5) and peak resident memory of each:
    # on a shared machine wall time also counts the wait for a core.
    read -r ours_cpu ours_kb < <(cpu_and_peak "$ours_cmd")
    read -r pil_cpu pil_kb < <(cpu_and_peak "$pil_cmd")
    echo "$size: ours $ours_ms ms, Pillow $pil_ms ms: ours $(ratio "$pil_ms" "$ours_ms")x faster" \
         "(target ${target}x); CPU ours $ours_cpu ms, Pillow $pil_cpu ms: $(ratio "$pil_cpu" "$ours_cpu")x;" \
         "peak ours $ours_kb kB, Pillow $pil_kb kB"
}

if want b; then
    echo
    echo "=== (b) whole pipeline as a process, into 1600 x 1200, 16 levels, PGM ==="
    for size in 1600x1200 4000x3000; do
        side_by_side "$size" pgm "$show_cmd" 3
    done
    echo "(decoded 4000 x 3000 in full would be 12000000 bytes of gray alone)"
fi

if want c; then
    echo
    echo "=== (c) the same writing the preview as PNG (show --out preview.png) ==="
    for size in 1600x1200 4000x3000; do
        side_by_side "$size" png "$show_png_cmd" 4
        ours_png=$work/ours-$size.png
        echo "    PNG size: ours $(stat -c %s "$ours_png") bytes, Pillow $(stat -c %s "$work/pillow-$size.png") bytes"
    done
fi
