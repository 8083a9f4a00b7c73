#!/usr/bin/env bash
# What making the next item during the dwell buys, and what a page costs,
# with the real `vx3260 play` under the controller emulator (1600 x 1200):
#   switch   the gap from the end of a dwell to the next item's refresh, for
#            a 4000 x 3000 JPEG and for a page, with the next item made
#            when the dwell ends (VX3260_PREPARE_AHEAD=0) and during it;
#            median of N switches (default 8);
#   rerender a page on the panel rendered again every second, its text
#            changed each time: render to refresh, median of N (default 50);
#   partial  a page where one line of text changes: bytes loaded and the
#            area refreshed, against the first (full) refresh.
#
#   bench/player/play_ahead.sh [switch [N]] [rerender [N]] [partial] [--build DIR]
#
# Times are those of the player's own "shown:" lines, stamped as they reach
# this script (bash's EPOCHREALTIME). The emulator runs without --realtime,
# so a transfer costs only its copy: the gap is the work left at the end of
# the dwell. Pages need Debian's chromium; Release build by default
# (cmake --preset release && cmake --build --preset release).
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
[ ${#args[@]} -gt 0 ] || args=(switch rerender partial)
tool=${VX3260:-$build/src/cli/vx3260}
emu=${VX_EMU:-$build/emulator/vx3260-emu}
python=/usr/bin/python3
for f in "$tool" "$emu" "$python"; do
    [ -x "$f" ] || { echo "play_ahead: $f is missing" >&2; exit 1; }
done
have_browser=1
command -v chromium >/dev/null || have_browser=0

work=$(mktemp -d "${TMPDIR:-/tmp}/vx3260-ahead-bench.XXXXXX")
launcher=
server=
cleanup() {
    if [ -n "$launcher" ]; then kill -TERM "$launcher" 2>/dev/null || true; wait "$launcher" 2>/dev/null || true; fi
    if [ -n "$server" ]; then kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# A 4000 x 3000 photo-like JPEG and a small PNG to alternate with.
"$python" - "$work" <<'PY'
import sys
from PIL import Image, ImageFilter
d = sys.argv[1]
noise = Image.effect_noise((4000, 3000), 60).filter(ImageFilter.GaussianBlur(2))
Image.merge('RGB', (noise, Image.linear_gradient('L').resize((4000, 3000)), noise.rotate(180))).save(d + '/big.jpg', quality=90)
Image.radial_gradient('L').resize((800, 600)).save(d + '/small.png')
PY

# Pages on 127.0.0.1: /count shows a counter that grows with each request
# (one line of text in a page of text), /fixed never changes.
"$python" - "$work/port" <<'PY' &
import http.server, sys, threading
n = 0
lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        global n
        with lock:
            n += 1
            k = n
        line = 'Visitors today: %d' % k if self.path.startswith('/count') else 'Welcome'
        body = ('<!doctype html><html><body style="margin:40px;font:28px serif;background:#fff">'
                '<h1>Lobby</h1>' + ''.join('<p>Line %d of the notice board, the same each time.</p>' % i for i in range(12)) +
                '<p id="c">' + line + '</p></body></html>').encode()
        self.send_response(200)
        self.send_header('Content-Type', 'text/html')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
open(sys.argv[1] + '.new', 'w').write(str(s.server_address[1]))
import os; os.rename(sys.argv[1] + '.new', sys.argv[1])
s.serve_forever()
PY
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

playlist() { # ITEMS [EXTRA]
    printf '<signage><epd><image_path></image_path><dwell_time>3</dwell_time><waveform_mode>2</waveform_mode><en_slide_show>1</en_slide_show>%s<image_name>%s</image_name></epd></signage>\n' \
        "${2:-}" "$1" >"$work/list.xml.new"
    mv "$work/list.xml.new" "$work/list.xml"
}
stamp() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }
# With "out", the emulator keeps its command log and writes every frame
# (PGM and PNG, in the refresh's own time): only where the log is read.
start() { # [ENV=VALUE] [out]
    local out=()
    [ "${2:-}" = out ] && out=(--out "$work/emu")
    rm -rf "$work/emu"
    : >"$work/log.txt"
    env ${1:+"$1"} "$emu" "${out[@]}" --panel 1600x1200 -- "$tool" play "$work/list.xml" \
        > >(stamp >"$work/log.txt") 2>"$work/err.txt" &
    launcher=$!
}
stop() {
    kill -TERM "$launcher"
    wait "$launcher" || true
    launcher=
}
shown() {
    local n
    n=$(grep -c ' INFO: shown: ' "$work/log.txt" || true)
    echo "${n:-0}"
}
wait_shown() { # COUNT
    while [ "$(shown)" -lt "$1" ]; do
        kill -0 "$launcher" 2>/dev/null || { echo "play_ahead: the player ended:" >&2; cat "$work/err.txt" "$work/log.txt" >&2; exit 1; }
        sleep 0.05
    done
}
# Median, min and max in ms of the gaps before the "shown:" lines naming
# PATTERN, less SUBTRACT seconds (the dwell, or the render interval).
gaps() { # PATTERN SUBTRACT
    awk -v pat="$1" -v sub_s="$2" '
        / INFO: shown: / { t = $1 + 0; if (seen && index($0, pat)) g[n++] = (t - last - sub_s) * 1000; last = t; seen = 1 }
        END {
            if (n == 0) { print "no samples"; exit }
            for (i = 0; i < n; i++) for (j = i + 1; j < n; j++) if (g[j] < g[i]) { x = g[i]; g[i] = g[j]; g[j] = x }
            printf "median %.0f ms (min %.0f, max %.0f, %d samples)", g[int(n / 2)], g[0], g[n - 1], n
        }' "$work/log.txt"
}

switch_case() { # LABEL PATTERN ITEMS N
    local label=$1 pat=$2 items=$3 n=$4 mode env
    for mode in "when the dwell ends" "during the dwell"; do
        env=
        [ "$mode" = "when the dwell ends" ] && env=VX3260_PREPARE_AHEAD=0
        playlist "$items"
        start "$env"
        wait_shown $((2 * n + 1))
        stop
        printf '  %-22s next item made %-20s %s\n' "$label" "$mode:" "$(gaps "$pat" 3)"
    done
}

for ((i = 0; i < ${#args[@]}; i++)); do
    case "${args[i]}" in
    switch)
        n=8
        [[ ${args[i + 1]:-} =~ ^[0-9]+$ ]] && { n=${args[i + 1]}; i=$((i + 1)); }
        echo "switch: end of the dwell (3 s) to the next item's refresh, 1600 x 1200 panel"
        switch_case "4000x3000 JPEG" "big.jpg" "<img>small.png</img><img>big.jpg</img>" "$n"
        if [ "$have_browser" = 1 ]; then
            switch_case "page" "127.0.0.1" "<img>small.png</img><page>http://127.0.0.1:$port/count</page>" "$n"
        else
            echo "  page: skipped (no chromium)"
        fi
        ;;
    rerender)
        n=50
        [[ ${args[i + 1]:-} =~ ^[0-9]+$ ]] && { n=${args[i + 1]}; i=$((i + 1)); }
        [ "$have_browser" = 1 ] || { echo "rerender: skipped (no chromium)"; continue; }
        playlist "<page every=\"1\" dwell=\"86400\">http://127.0.0.1:$port/count</page>" '<refresh partial="50"/>'
        start
        wait_shown $((n + 2))
        stop
        echo "rerender: a changed page, warm browser, render to refresh at 1600 x 1200 (every 1 s):" \
             "$(gaps "127.0.0.1" 1)"
        ;;
    partial)
        [ "$have_browser" = 1 ] || { echo "partial: skipped (no chromium)"; continue; }
        playlist "<page every=\"1\" dwell=\"86400\">http://127.0.0.1:$port/count</page>" '<refresh partial="50"/>'
        start "" out
        wait_shown 4
        stop
        echo "partial: one line of text changed, against the first (full) refresh:"
        awk '
            / (WRITE_MEM|LOAD_IMG) +to / { for (f = 1; f <= NF; f++) if ($f ~ /^moved=/) { split($f, m, "="); bytes += m[2] } }
            / DISPLAY_AREA / {
                for (f = 1; f <= NF; f++) { split($f, kv, "="); v[kv[1]] = kv[2] }
                printf "  refresh %d: %7d bytes loaded, area %dx%d+%d+%d (%.2f%% of the panel), mode %d\n",
                    ++k, bytes, v["w"], v["h"], v["x"], v["y"], v["w"] * v["h"] * 100 / (1600 * 1200), v["mode"]
                bytes = 0
            }' "$work/emu/commands.log"
        ;;
    *)
        echo "usage: $0 [switch [N]] [rerender [N]] [partial] [--build DIR]" >&2
        exit 2
        ;;
    esac
done
