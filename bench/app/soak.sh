#!/usr/bin/env bash
# Endless-mode soak: vx3260-signage loops over one group of two 1600 x 1200
# pictures with no pause under the emulator for PASSES passes, and the
# program's memory is read from /proc after the first pass and after the
# last: VmHWM (peak resident size so far) and VmRSS. Flat memory means the
# two rows match. The emulator's controller model runs inside the program's
# process, so this whole-process figure includes it (it keeps no per-request
# record there); bench_soak_inprocess measures the program alone.
#
#   bench/app/soak.sh BUILD_DIR [PASSES]    (BUILD_DIR: a Release build folder)
set -euo pipefail
build=${1:?usage: soak.sh BUILD_DIR [PASSES]}
passes=${2:-3000}
root=$(cd "$(dirname "$0")/../.." && pwd)
emu="$build/emulator/vx3260-emu"
program="$build/src/app/vx3260-signage"
pictures="$build/demo/vx3260-demo-pictures"
for f in "$emu" "$program" "$pictures"; do
    [ -x "$f" ] || { echo "missing $f: build vx3260-emu vx3260-signage vx3260-demo-pictures" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/pics"
"$pictures" --panel 1600x1200 "$work/pics" >/dev/null
cat >"$work/signage.xml" <<XML
<signage><epd name="soak">
  <image_path>$work/pics/</image_path><dwell_time>0</dwell_time><vcom>0</vcom>
  <en_set_temperature>1</en_set_temperature><temperature>25</temperature>
  <waveform_mode>2</waveform_mode><en_slide_show>1</en_slide_show>
  <enable_mirror>1</enable_mirror><enable_flip>1</enable_flip><enable_rotate>0</enable_rotate>
  <image_name><img>01-gray-ramp.bmp</img><img>04-orientation.bmp</img></image_name>
</epd></signage>
XML

mkfifo "$work/out"
"$emu" --signage "$work/signage.xml" -- "$program" >"$work/out" 2>"$work/summary.txt" &
emu_pid=$!
exec 3<"$work/out"

memory() { # pid -> "VmHWM kB VmRSS kB"
    awk '/^VmHWM|^VmRSS/ { v[$1] = $2 } END { printf "%s %s", v["VmHWM:"], v["VmRSS:"] }' \
        "/proc/$1/status"
}

pid=""
seen=0
first=""
start=$(date +%s.%N)
while IFS= read -r line <&3; do
    [ "$line" = "Full update:" ] || continue
    seen=$((seen + 1))
    if [ -z "$pid" ]; then
        pids=$(pgrep -P "$emu_pid" -f vx3260-signage)
        pid=${pids%%$'\n'*}
    fi
    # The group line of pass k+1 marks the end of pass k.
    if [ "$seen" -eq 2 ]; then
        first=$(memory "$pid")
    elif [ "$seen" -eq $((passes + 1)) ]; then
        last=$(memory "$pid")
        break
    fi
done
end=$(date +%s.%N)
kill -TERM "$emu_pid"
cat <&3 >/dev/null || true
wait "$emu_pid" || true

read -r hwm1 rss1 <<<"$first"
read -r hwm2 rss2 <<<"$last"
printf 'passes            %d (2 pictures of 1600 x 1200 each, %.1f s)\n' "$passes" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
printf '%-17s %10s %10s\n' "" "VmHWM kB" "VmRSS kB"
printf '%-17s %10s %10s\n' "after pass 1" "$hwm1" "$rss1"
printf '%-17s %10s %10s\n' "after pass $passes" "$hwm2" "$rss2"
