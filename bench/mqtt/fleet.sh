#!/usr/bin/env bash
# Boards on one MQTT broker: one Mosquitto on 127.0.0.1 with its own
# configuration, and `vx3260 play --mqtt` players, each under its own
# controller emulator (no --realtime). Measures, and prints as one table:
#   latency  a `next` command published on PREFIX/BOARD/cmd/next to the
#            refresh request on that board's controller (the DISPLAY_AREA
#            line of the emulator's command log, appended as the request
#            completes, seen through inotify), and to the changed state
#            message; median and p90 over --commands commands, one board;
#            then the state message again with an emulator that writes no
#            frames (a frame is written and synced within the refresh
#            request, which the board waits for before it publishes), to
#            tell the emulator's share from the board's;
#   fleet    --boards boards: the retained states one subscriber sees, and
#            a command on PREFIX/all/cmd/next to the last board's refresh
#            and state change (median over --rounds rounds);
#   idle     the broker's TCP payload bytes and segments in and out per
#            board while every board idles for --idle seconds (the kernel's
#            per-socket counters, `ss -ti`, summed over the boards'
#            connections; on a wire each segment adds about 66 bytes of
#            TCP, IP and Ethernet headers), and the MQTT
#            packets it received ($SYS/broker/messages/received), scaled
#            to an hour;
#   memory   resident memory of one `vx3260 play` without and with --mqtt;
#   broker   Mosquitto's CPU time over the fleet rounds and while idle.
#
#   bench/mqtt/fleet.sh [--boards N] [--commands N] [--rounds N] [--idle S]
#                       [--panel WxH] [--build DIR]
#
# Built in the Release preset by default (cmake --preset release &&
# cmake --build --preset release --target vx3260 vx3260-emu vx3260emu mqtt_probe).
set -euo pipefail
cd "$(dirname "$0")/../.."

boards=50 commands=100 rounds=5 idle=180 panel=200x150 build=build/release
usage="usage: $0 [--boards N] [--commands N] [--rounds N] [--idle S] [--panel WxH] [--build DIR]"
while [ $# -gt 0 ]; do
    case "$1" in
    -h | --help) echo "$usage"; exit 0 ;;
    --boards | --commands | --rounds | --idle | --panel | --build)
        [ $# -ge 2 ] || { echo "fleet: $1 needs a value" >&2; exit 2; }
        case "$1" in
        --boards) boards=$2 ;;
        --commands) commands=$2 ;;
        --rounds) rounds=$2 ;;
        --idle) idle=$2 ;;
        --panel) panel=$2 ;;
        --build) build=$2 ;;
        esac
        shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
    esac
done
for n in "$boards" "$commands" "$rounds" "$idle"; do
    [[ $n =~ ^[1-9][0-9]{0,5}$ ]] || { echo "fleet: '$n' is not a count from 1 to 999999" >&2; exit 2; }
done
[[ $panel =~ ^[1-9][0-9]{0,3}x[1-9][0-9]{0,3}$ ]] || { echo "fleet: --panel '$panel' is not WxH" >&2; exit 2; }
player=${VX3260:-$build/src/cli/vx3260}
emu=${VX_EMU:-$build/emulator/vx3260-emu}
probe=${VX_MQTT_PROBE:-$build/bench/mqtt/mqtt_probe}
broker=${VX_MOSQUITTO:-/usr/sbin/mosquitto}
for f in "$player" "$emu" "$probe" "$broker" /usr/bin/mosquitto_sub; do
    [ -x "$f" ] || { echo "fleet: $f is missing (build the Release preset with the benchmarks; apt-get install mosquitto mosquitto-clients)" >&2; exit 1; }
done
help=$("$player" play --help 2>&1 || true)
case "$help" in
*--mqtt*) ;;
*) echo "fleet: $player play takes no --mqtt" >&2; exit 1 ;;
esac
prefix=vx3260

work=$(mktemp -d "${TMPDIR:-/tmp}/vx3260-mqtt.XXXXXX")
pids=()
broker_pid=
sleeper=
cleanup() {
    if [ -n "$sleeper" ]; then kill "$sleeper" 2>/dev/null || true; fi
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    if [ -n "$broker_pid" ]; then kill -TERM "$broker_pid" 2>/dev/null || true; wait "$broker_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
# A signal ends the script through exit, so that the cleanup runs (bash
# runs no EXIT trap when a signal kills it).
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Two whole-panel pictures, white (255) and black (0), and a playlist that
# dwells an hour on each: only the commands turn the pages.
w=${panel%x*} h=${panel#*x}
picture() { # NAME VALUE
    { printf 'P5\n%d %d\n255\n' "$w" "$h"; head -c $((w * h)) /dev/zero | tr '\0' "\\$(printf '%03o' "$2")"; } \
        >"$work/$1"
}
picture white.pgm 255
picture black.pgm 0
printf '<signage><epd><image_path></image_path><dwell_time>3600</dwell_time><waveform_mode>2</waveform_mode><en_slide_show>1</en_slide_show><image_name><img>white.pgm</img><img>black.pgm</img></image_name></epd></signage>\n' \
    >"$work/playlist.xml"

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    port_open "$port" && continue
    cat >"$work/mosquitto.conf" <<EOF
listener $port 127.0.0.1
allow_anonymous true
persistence false
sys_interval 1
max_connections -1
log_dest stderr
log_type error
log_type warning
EOF
    "$broker" -c "$work/mosquitto.conf" 2>"$work/mosquitto.log" &
    broker_pid=$!
    for _ in $(seq 100); do port_open "$port" && break; sleep 0.05; done
    port_open "$port" && break
    kill "$broker_pid" 2>/dev/null || true; wait "$broker_pid" 2>/dev/null || true; broker_pid=
done
[ -n "$broker_pid" ] || { echo "fleet: mosquitto did not start" >&2; exit 1; }
url="mqtt://127.0.0.1:$port"

# Starts board NAME (its log and the emulator's output in
# $work/boards/NAME; the launcher's pid last in pids): on the broker unless
# KIND is "plain"; "bare" writes no command log and no frames.
start_board() { # NAME [plain|bare]
    local dir="$work/boards/$1" mqtt=(--mqtt "$url" --name "$1") out=(--out "$work/boards/$1")
    [ "${2:-}" = plain ] && mqtt=()
    [ "${2:-}" = bare ] && out=()
    mkdir -p "$dir"
    VX3260_CONTROLLERS=/nonexistent "$emu" --panel "$panel" "${out[@]}" -- \
        "$player" play "${mqtt[@]}" "$work/playlist.xml" >"$dir/log" 2>&1 &
    pids+=($!)
}
stop_board() { # PID
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
# Waits until board NAME has shown its first picture.
wait_shown() { # NAME
    local log
    for _ in $(seq 1200); do
        log=$(cat "$work/boards/$1/log")
        [[ $log == *"INFO: shown: "* ]] && return
        sleep 0.05
    done
    echo "fleet: board $1 showed nothing within a minute:" >&2
    cat "$work/boards/$1/log" >&2
    exit 1
}
# The player's process id: the launcher's child that runs vx3260.
player_pid() { # LAUNCHER
    local kids k
    for _ in $(seq 200); do
        kids=$(cat "/proc/$1/task/$1/children" 2>/dev/null || true)
        for k in $kids; do
            [ "$(cat "/proc/$k/comm" 2>/dev/null || true)" = vx3260 ] && { echo "$k"; return; }
        done
        sleep 0.05
    done
    echo "fleet: the player did not start" >&2
    exit 1
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
cpu_ms() { # user + system time of a process, in ms
    local rest f
    rest=$(cat "/proc/$1/stat")
    rest=${rest##*) }
    read -r -a f <<<"$rest"
    echo $(((f[11] + f[12]) * 1000 / $(getconf CLK_TCK)))
}
hwm_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }

rows=()
row() { rows+=("$(printf '%-44s %s' "$1" "$2")"); }

# --- memory: one player without and with --mqtt, two seconds after its first picture
declare -A rss hwm
for kind in plain mqtt; do
    start_board "mem-$kind" "$kind"
    wait_shown "mem-$kind"
    sleep 2
    pid=$(player_pid "${pids[-1]}")
    rss[$kind]=$(rss_kb "$pid") hwm[$kind]=$(hwm_kb "$pid")
    stop_board "${pids[-1]}"
    unset 'pids[-1]'
done

# --- latency: one board, the commands one after another
start_board solo
wait_shown solo
sleep 1
lat=$("$probe" latency 127.0.0.1 "$port" "$prefix" solo "$work/boards/solo" "$commands")
solo_pid=$(player_pid "${pids[-1]}")
rss_after=$(rss_kb "$solo_pid")
stop_board "${pids[-1]}"
unset 'pids[-1]'
field() { # TEXT "WORD WORD" : the numbers after the line that starts with the words
    awk -v w="$2" 'index($0, w " ") == 1 { print substr($0, length(w) + 2) }' <<<"$1"
}
read -r r_med r_p90 r_min r_max r_n <<<"$(field "$lat" "latency refresh")"
read -r s_med s_p90 _ _ _ <<<"$(field "$lat" "latency state")"

# The same without the emulator's files: its frames are written (and synced
# to disk) within the refresh request, which the state message waits for.
start_board bare bare
wait_shown bare
sleep 1
bare=$("$probe" latency 127.0.0.1 "$port" "$prefix" bare - "$commands")
stop_board "${pids[-1]}"
unset 'pids[-1]'
read -r b_med b_p90 b_min b_max _ <<<"$(field "$bare" "latency state")"

# --- fleet: every board on the broker
names=()
for ((i = 1; i <= boards; i++)); do
    names+=("$(printf 'b%03d' "$i")")
    start_board "${names[-1]}"
done
for n in "${names[@]}"; do wait_shown "$n"; done
dirs=()
for n in "${names[@]}"; do dirs+=("$work/boards/$n"); done
c0=$(cpu_ms "$broker_pid")
fl=$("$probe" fleet 127.0.0.1 "$port" "$prefix" "$rounds" "${dirs[@]}")
c1=$(cpu_ms "$broker_pid")
retained=$(awk '/^retained/ { print $2 }' <<<"$fl")
read -r f_med _ f_min f_max _ <<<"$(field "$fl" "fleet refresh")"
read -r fs_med _ _ fs_max _ <<<"$(field "$fl" "fleet state")"

# --- idle: the boards' connections only (the probe has gone)
# Bytes in and out of the broker's established connections, as the kernel counts them.
broker_bytes() {
    local out
    out=$(ss -tinH state established "( sport = :$port )")
    awk '/^[0-9]/ { n++ }
         { for (i = 1; i <= NF; i++) {
               if ($i ~ /^bytes_received:/) { split($i, a, ":"); rx += a[2] }
               if ($i ~ /^bytes_sent:/) { split($i, a, ":"); tx += a[2] }
               if ($i ~ /^segs_in:/) { split($i, a, ":"); si += a[2] }
               if ($i ~ /^segs_out:/) { split($i, a, ":"); so += a[2] } } }
         END { printf "%d %d %d %d %d\n", rx, tx, si, so, n }' <<<"$out"
}
# MQTT packets the broker received so far (one short subscriber: its own
# CONNECT, SUBSCRIBE and DISCONNECT count as well, 3 per reading).
broker_packets() {
    local out
    out=$(mosquitto_sub -h 127.0.0.1 -p "$port" -t "\$SYS/broker/messages/received" -C 1 -W 10)
    echo "$out"
}
sleep 5
read -r rx0 tx0 si0 so0 conns <<<"$(broker_bytes)"
pk0=$(broker_packets)
c2=$(cpu_ms "$broker_pid")
# In the background: a signal's trap runs at once, not after the sleep.
sleep "$idle" &
sleeper=$!
wait "$sleeper"
sleeper=
c3=$(cpu_ms "$broker_pid")
read -r rx1 tx1 si1 so1 conns1 <<<"$(broker_bytes)"
pk1=$(broker_packets)
[ "$conns" = "$conns1" ] || echo "fleet: the number of connections changed during the idle time ($conns, then $conns1)" >&2

per_hour() { awk -v d="$1" -v b="$boards" -v s="$idle" 'BEGIN { printf "%.0f", d / b * 3600 / s }'; }
row "boards, panel, commands, rounds, idle" "$boards, $panel, $commands, $rounds, $idle s"
row "command to refresh request: median" "$r_med ms (p90 $r_p90, min $r_min, max $r_max; n $r_n)"
row "command to changed state message: median" "$s_med ms (p90 $s_p90)"
row "the same, emulator without --out: median" "$b_med ms (p90 $b_p90, min $b_min, max $b_max)"
while read -r _ what per bytes; do
    row "messages per command on BOARD/$what" "$per (mean payload $bytes bytes)"
done < <(awk '$1 == "traffic"' <<<"$lat")
row "retained states seen by one subscriber" "$retained of $boards"
row "all/cmd/next to last board's refresh" "median $f_med ms (min $f_min, max $f_max)"
row "all/cmd/next to last board's state" "median $fs_med ms (max $fs_max)"
row "broker CPU over the fleet rounds" "$((c1 - c0)) ms (probe connected, retained messages sent, $rounds rounds)"
row "idle: broker connections" "$conns"
row "idle: broker CPU" "$((c3 - c2)) ms in $idle s"
row "idle: TCP bytes in per board per hour" "$(per_hour $((rx1 - rx0)))"
row "idle: TCP bytes out per board per hour" "$(per_hour $((tx1 - tx0)))"
row "idle: TCP segments in/out per board per hour" "$(per_hour $((si1 - si0))) / $(per_hour $((so1 - so0)))"
row "idle: MQTT packets in per board per hour" "$(per_hour $((pk1 - pk0 - 3)))"
row "RSS of play without --mqtt" "${rss[plain]} kB (peak ${hwm[plain]} kB)"
row "RSS of play with --mqtt" "${rss[mqtt]} kB (peak ${hwm[mqtt]} kB; $rss_after kB after the commands)"
printf '%s\n' "$(printf '%-44s %s' measure value)" "${rows[@]}"
echo "(one run on this machine: 2 cores shared with other work; board, broker and probe on 127.0.0.1)"
