#!/usr/bin/env bash
# The real `vx3260 play` process under the controller emulator, with the
# real picture pipeline (a PNG, a JPEG and a WebP):
#   memory  resident memory after the first 100 pictures and after N
#           (default 10,000; dwell 0);
#   idle    CPU time per picture while pictures dwell (default 60 s dwell
#           over 600 s);
#   reload  time from a playlist renamed into place to the new picture's
#           line (median of R changes).
#
#   bench/player/play_process.sh [memory [N]] [idle [SECONDS [DWELL]]] [reload [R]] [--build DIR]
#
# With no command all three run with their defaults. Built in the Release
# preset by default (cmake --preset release && cmake --build --preset release).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=build/release
args=()
while [ $# -gt 0 ]; do
    case "$1" in
    --build) build=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
    esac
done
[ ${#args[@]} -gt 0 ] || args=(memory idle reload)
tool=${VX3260:-$build/src/cli/vx3260}
emu=${VX_EMU:-$build/emulator/vx3260-emu}
for f in "$tool" "$emu"; do
    [ -x "$f" ] || { echo "play_process: $f is missing (build the Release preset)" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "play_process: needs python3 with PIL (python3-pil)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vx3260-play-bench.XXXXXX")
launcher=
cleanup() {
    if [ -n "$launcher" ]; then kill -TERM "$launcher" 2>/dev/null || true; wait "$launcher" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# Three pictures of different formats, of a 800 x 600 panel's size.
/usr/bin/python3 - "$work" <<'EOF'
import sys
from PIL import Image
d = sys.argv[1]
Image.radial_gradient('L').resize((800, 600)).save(d + '/a.png')
Image.linear_gradient('L').resize((800, 600)).convert('RGB').save(d + '/b.jpg', quality=90)
Image.radial_gradient('L').rotate(45).resize((800, 600)).convert('RGB').save(d + '/c.webp', quality=90)
EOF

playlist() { # DWELL PICTURES...
    local dwell=$1 p imgs=""
    shift
    for p in "$@"; do imgs+="<img>$p</img>"; done
    printf '<signage><epd><image_path></image_path><dwell_time>%s</dwell_time><waveform_mode>2</waveform_mode><en_slide_show>1</en_slide_show><image_name>%s</image_name></epd></signage>\n' \
        "$dwell" "$imgs" >"$work/list.xml.new"
    mv "$work/list.xml.new" "$work/list.xml"
}

start() {
    "$emu" --panel 800x600 -- "$tool" play "$work/list.xml" >"$work/log.txt" 2>"$work/err.txt" &
    launcher=$!
}
stop() {
    kill -TERM "$launcher"
    wait "$launcher" || true
    launcher=
}
# The player's process id: the launcher's child that runs vx3260, asked
# once the player has shown a picture (the launcher runs a short load check
# of the program first).
player_pid() {
    local kids k
    for _ in $(seq 200); do
        kids=$(cat "/proc/$launcher/task/$launcher/children" 2>/dev/null || true)
        for k in $kids; do
            [ "$(cat "/proc/$k/comm" 2>/dev/null || true)" = vx3260 ] && { echo "$k"; return; }
        done
        sleep 0.05
    done
    echo "play_process: the player did not start" >&2
    exit 1
}
shown() { # pictures shown so far
    local n
    n=$(grep -c '^INFO: shown: ' "$work/log.txt" || true)
    echo "${n:-0}"
}
wait_shown() { # COUNT
    while [ "$(shown)" -lt "$1" ]; do
        kill -0 "$launcher" 2>/dev/null || { echo "play_process: the player ended:" >&2; cat "$work/err.txt" >&2; exit 1; }
        sleep 0.01
    done
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
cpu_ms() { # user + system of a process, in ms
    local rest f
    rest=$(cat "/proc/$1/stat")
    rest=${rest##*) }
    read -r -a f <<<"$rest"
    echo $(((f[11] + f[12]) * 1000 / $(getconf CLK_TCK)))
}

for ((i = 0; i < ${#args[@]}; i++)); do
    case "${args[i]}" in
    memory)
        n=10000
        [[ ${args[i + 1]:-} =~ ^[0-9]+$ ]] && { n=${args[i + 1]}; i=$((i + 1)); }
        playlist 0 a.png b.jpg c.webp
        start
        wait_shown 100
        pid=$(player_pid)
        first=$(rss_kb "$pid")
        t0=$(date +%s.%N)
        wait_shown "$n"
        t1=$(date +%s.%N)
        last=$(rss_kb "$pid")
        stop
        echo "memory: resident $first kB after 100 pictures, $last kB after $n" \
             "(growth $((last - first)) kB; target within 1024 kB);" \
             "$(awk -v a="$t0" -v b="$t1" -v n="$n" 'BEGIN { printf "%.1f ms a picture, 800 x 600, decode to refresh", (b - a) * 1000 / (n - 100) }')"
        ;;
    idle)
        seconds=600 dwell=60
        [[ ${args[i + 1]:-} =~ ^[0-9]+$ ]] && { seconds=${args[i + 1]}; i=$((i + 1)); }
        [[ ${args[i + 1]:-} =~ ^[0-9]+$ ]] && { dwell=${args[i + 1]}; i=$((i + 1)); }
        playlist "$dwell" a.png b.jpg c.webp
        start
        wait_shown 1
        pid=$(player_pid)
        c0=$(cpu_ms "$pid")
        s0=$(shown)
        sleep "$seconds"
        c1=$(cpu_ms "$pid")
        s1=$(shown)
        stop
        pics=$((s1 - s0))
        echo "idle: $seconds s with a $dwell s dwell: $pics pictures, $((c1 - c0)) ms of CPU" \
             "($(awk -v c=$((c1 - c0)) -v p="$pics" 'BEGIN { printf "%.1f", p ? c / p : c }') ms a picture, decode and transfer included)"
        ;;
    reload)
        r=20
        [[ ${args[i + 1]:-} =~ ^[0-9]+$ ]] && { r=${args[i + 1]}; i=$((i + 1)); }
        playlist 3600 a.png
        start
        wait_shown 1
        times=()
        for ((k = 0; k < r; k++)); do
            next=$([ $((k % 2)) -eq 0 ] && echo b.jpg || echo a.png)
            before=$(shown)
            t0=$(date +%s%N)
            playlist 3600 "$next"
            wait_shown $((before + 1))
            t1=$(date +%s%N)
            times+=($(((t1 - t0) / 1000000)))
        done
        stop
        sorted=$(printf '%s\n' "${times[@]}" | sort -n)
        mapfile -t s <<<"$sorted"
        echo "reload: playlist renamed into place to the new picture's line: median ${s[$((r / 2))]} ms," \
             "min ${s[0]} ms, max ${s[$((r - 1))]} ms over $r changes (the settle time after a change is 250 ms)"
        ;;
    *)
        echo "usage: $0 [memory [N]] [idle [SECONDS [DWELL]]] [reload [R]] [--build DIR]" >&2
        exit 2
        ;;
    esac
done
