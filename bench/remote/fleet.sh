#!/usr/bin/env bash
# The fleet end to end: one nginx on 127.0.0.1 and N `vx3260 play` players,
# each under its own controller emulator with its own cache. Reports the
# time until every panel shows a changed picture, requests and bytes per
# board per hour while nothing changes, and nginx's CPU time.
#
#   bench/remote/fleet.sh [--boards N] [--every S] [--idle S] [--panel WxH] [--build DIR]
#
# Needs `vx3260 play URL --cache DIR --every S` (the remote source joined to
# the player) and vx3260-emu, built in the Release preset by default.
set -euo pipefail
cd "$(dirname "$0")/../.."

boards=50 every=10 idle=60 panel=200x150 build=build/release
while [ $# -gt 0 ]; do
    case "$1" in
    --boards) boards=$2; shift 2 ;;
    --every) every=$2; shift 2 ;;
    --idle) idle=$2; shift 2 ;;
    --panel) panel=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    *) echo "usage: $0 [--boards N] [--every S] [--idle S] [--panel WxH] [--build DIR]" >&2; exit 2 ;;
    esac
done
player=${VX3260:-$build/src/cli/vx3260}
emu=${VX_EMU:-$build/emulator/vx3260-emu}
nginx=${VX_NGINX:-/usr/sbin/nginx}
for f in "$player" "$emu" "$nginx"; do
    [ -x "$f" ] || { echo "fleet: $f is missing (build the Release preset; apt-get install nginx-light)" >&2; exit 1; }
done
help=$("$player" play --help 2>&1 || true)
case "$help" in
*--cache*) ;;
*) echo "fleet: $player play takes no --cache yet: the remote source is not joined to play" >&2; exit 1 ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/vx3260-fleet.XXXXXX")
pids=()
nginx_pid=
cleanup() {
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    if [ -n "$nginx_pid" ]; then kill -QUIT "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

w=${panel%x*} h=${panel#*x}
mkdir -p "$work/www/lobby" "$work/tmp"
# Two whole-panel pictures: white (255) and black (0).
picture() { # NAME VALUE
    { printf 'P5\n%d %d\n255\n' "$w" "$h"; head -c $((w * h)) /dev/zero | tr '\0' "\\$(printf '%03o' "$2")"; } \
        >"$work/www/lobby/$1.new"
    mv "$work/www/lobby/$1.new" "$work/www/lobby/$1"
}
playlist() { # PICTURE
    printf '<signage><epd><image_path></image_path><dwell_time>3600</dwell_time><waveform_mode>2</waveform_mode><en_slide_show>1</en_slide_show><image_name><img>%s</img></image_name></epd></signage>\n' "$1" \
        >"$work/www/lobby/signage.xml.new"
    mv "$work/www/lobby/signage.xml.new" "$work/www/lobby/signage.xml"
}
picture white.pgm 255
playlist white.pgm

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for attempt in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    port_open "$port" && continue
    user=; [ "$(id -u)" -eq 0 ] && user='user root;'
    cat >"$work/nginx.conf" <<EOF
daemon off; worker_processes 1; $user
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 4096; }
http {
  log_format cost '\$status \$request_method \$uri \$request_length \$bytes_sent';
  access_log $work/access.log cost;
  client_body_temp_path $work/tmp/body; proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi; uwsgi_temp_path $work/tmp/uwsgi; scgi_temp_path $work/tmp/scgi;
  types { application/xml xml; image/x-portable-graymap pgm; }
  etag on;
  server { listen 127.0.0.1:$port; root $work/www; }
}
EOF
    "$nginx" -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" &
    nginx_pid=$!
    for _ in $(seq 100); do port_open "$port" && break; sleep 0.05; done
    port_open "$port" && break
    kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=
done
[ -n "$nginx_pid" ] || { echo "fleet: nginx did not start" >&2; exit 1; }
url="http://127.0.0.1:$port/lobby/signage.xml"

# CPU seconds (user + system) of nginx's master and workers.
nginx_cpu() {
    local ticks=0 stat rest f pid
    for stat in /proc/[0-9]*/stat; do
        rest=$(cat "$stat" 2>/dev/null) || continue
        pid=${stat#/proc/}
        pid=${pid%/stat}
        rest=${rest##*) }
        read -r -a f <<<"$rest"
        # The master, and its workers (whose parent it is).
        [ "$pid" = "$nginx_pid" ] || [ "${f[1]}" = "$nginx_pid" ] || continue
        ticks=$((ticks + f[11] + f[12]))
    done
    echo "$ticks $(getconf CLK_TCK)" | awk '{ printf "%.3f", $1 / $2 }'
}
# The last pixel of a board's newest panel frame, or -1 before any.
last_pixel() {
    local frames=("$work/board-$1/out"/frame-*.pgm)
    [ -e "${frames[-1]}" ] || { echo -1; return; }
    local size value
    size=$(stat -c %s "${frames[-1]}")
    value=$(od -An -tu1 -j $((size - 1)) -N1 "${frames[-1]}")
    echo $((value))
}
# Seconds until every board's panel ends in VALUE, or "timeout".
until_all_show() { # VALUE LIMIT
    local start now left i
    start=$(date +%s.%N)
    while :; do
        left=0
        for ((i = 0; i < boards; i++)); do
            [ "$(last_pixel "$i")" = "$1" ] || { left=1; break; }
        done
        now=$(date +%s.%N)
        [ "$left" -eq 0 ] && { awk -v a="$start" -v b="$now" 'BEGIN { printf "%.1f", b - a }'; return; }
        awk -v a="$start" -v b="$now" -v l="$2" 'BEGIN { exit !(b - a > l) }' && { echo timeout; return; }
        sleep 0.2
    done
}

for ((i = 0; i < boards; i++)); do
    mkdir -p "$work/board-$i"
    "$emu" --panel "$panel" --out "$work/board-$i/out" -- \
        "$player" play "$url" --cache "$work/board-$i/cache" --every "$every" \
        >"$work/board-$i/log" 2>&1 &
    pids+=($!)
done
first=$(until_all_show 255 $((every * 3 + 120)))
echo "fleet: $boards boards, interval $every s, panel $panel; all showing the first picture after $first s"

sleep $((every + every / 5 + 1))
from=$(wc -l <"$work/access.log")
cpu0=$(nginx_cpu)
sleep "$idle"
cpu1=$(nginx_cpu)
tail -n +$((from + 1)) "$work/access.log" >"$work/idle.log"
awk -v boards="$boards" -v idle="$idle" -v every="$every" -v cpu="$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { print b - a }')" '
    { n++; in_b += $4; out_b += $5; if ($1 != 304) other++ }
    END {
        per_hour = 3600 / idle
        printf "idle: %d requests in %d s (%d not 304), %.2f per board per interval\n", n, idle, other, n / boards / (idle / every)
        printf "idle: %.0f bytes in + %.0f bytes out per request (HTTP, as nginx counts them)\n", in_b / n, out_b / n
        printf "idle: per board per hour at %d s: %.0f requests, %.0f bytes\n", every, n / boards * per_hour, (in_b + out_b) / boards * per_hour
        printf "idle: per board per hour at 300 s: %.0f requests, %.0f bytes\n", 12, (in_b + out_b) / n * 12
        printf "idle: nginx CPU %.3f s (%.1f us per request)\n", cpu, n ? cpu / n * 1e6 : 0
    }' "$work/idle.log"

picture black.pgm 0
playlist black.pgm
cpu2=$(nginx_cpu)
changed=$(until_all_show 0 $((every * 3 + 60)))
cpu3=$(nginx_cpu)
echo "change: every panel showed the new picture after $changed s (interval $every s); nginx CPU $(awk -v a="$cpu2" -v b="$cpu3" 'BEGIN { printf "%.3f", b - a }') s"
[ "$changed" != timeout ]
