#!/usr/bin/env bash
# A web page on the panel, cold, one shot, beside what dashboard tools do:
#  - ours: vx3260 show URL --out x.png (1600 x 1200: the preview's default
#    panel), Chromium started for the page and ended, 16 grays dithered;
#  - the peer: chromium --headless --screenshot at 1600 x 1200 (a new
#    browser each time), then Pillow quantizing the PNG to 16 grays with
#    Floyd-Steinberg (bench/picture/pillow_show.py); also the screenshot
#    alone.
# Both browsers get a fresh profile folder each run. The page is a simple
# dashboard served by python3 -m http.server on 127.0.0.1. Median wall time
# of RUNS runs (default 7) and the peak memory of the whole process tree
# (tree_stats.py). Then the warm figure: warm_render's 1000 renders with one
# browser (WARM renders, default 1000; 0 leaves it out).
#
# Usage: bench/web/compare.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/deps.sh
vx_need_packages "${VX_PACKAGES_BUILD[@]}" "${VX_PACKAGES_TEST[@]}" "${VX_PACKAGES_BENCH[@]}"

build=${1:-build/release}
runs=${RUNS:-7}
warm=${WARM:-1000}
if [ ! -x "$build/src/cli/vx3260" ] || [ ! -x "$build/bench/web/warm_render" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" --target vx3260 warm_render -j2
fi
python=/usr/bin/python3
stats="$python bench/web/tree_stats.py"
work=$(mktemp -d)
server=""
cleanup() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/site"
{
    echo '<!doctype html><html><head><style>body{margin:40px;font:32px sans-serif}'
    echo 'td{padding:4px 24px;border-bottom:2px solid #888}</style></head><body>'
    echo '<h1>Departures</h1><table>'
    for i in $(seq 1 20); do echo "<tr><td>Line $i</td><td>$((i * 3)) min</td><td>platform $((i % 4 + 1))</td></tr>"; done
    echo '</table></body></html>'
} >"$work/site/board.html"
port_file="$work/port"
$python -c '
import http.server, functools, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
handler = functools.partial(Quiet, directory=sys.argv[1])
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
open(sys.argv[2], "w").write(str(s.server_address[1]))
s.serve_forever()' "$work/site" "$port_file" &
server=$!
for _ in $(seq 1 100); do [ -s "$port_file" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$port_file")/board.html"

sandbox=""
if [ "$(id -u)" -eq 0 ]; then sandbox="--no-sandbox"; fi
peer_shot="d=\$(mktemp -d) && chromium --headless $sandbox --disable-gpu --hide-scrollbars \
--user-data-dir=\$d --screenshot=$work/peer.png --window-size=1600,1200 $url; s=\$?; rm -rf \$d; exit \$s"
peer_all="$peer_shot && $python bench/picture/pillow_show.py $work/peer.png $work/peer-16.png 1600 1200"
ours="$build/src/cli/vx3260 show --out $work/ours.png $url"

echo "=== a web page at 1600 x 1200, cold, one shot (median of $runs; peak of the process tree) ==="
echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-52s %10s %10s\n' "" "median ms" "peak MiB"
out=$($stats "$runs" "$ours")
read -r ms mib <<<"$out"
printf '%-52s %10s %10s\n' "vx3260 show URL --out (render + 16 grays)" "$ms" "$mib"
out=$($stats "$runs" "$peer_shot")
read -r ms mib <<<"$out"
printf '%-52s %10s %10s\n' "chromium --headless --screenshot" "$ms" "$mib"
out=$($stats "$runs" "$peer_all")
read -r ms mib <<<"$out"
printf '%-52s %10s %10s\n' "chromium --screenshot + Pillow 16 grays" "$ms" "$mib"

if [ "$warm" -gt 0 ]; then
    echo "=== warm: one Browser, a changing page, $warm renders at 1600 x 1200 ==="
    "$build/bench/web/warm_render" "$warm"
fi
