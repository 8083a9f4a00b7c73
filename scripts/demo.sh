#!/usr/bin/env bash
# The signage slide show on the controller emulator, start to finish:
# builds the program, the tool, the emulator and the demo helpers (own build
# folder, optimised), draws demo pictures of the panel's size, writes a
# signage file for them and runs the unmodified vx3260-signage under
# vx3260-emu. The user's /tmp/slide_show_signage.xml is never read or
# written: the emulator redirects the program's opens of it to the demo's own
# file. Then vx3260 show puts a smooth shade on the panel twice, without
# dithering and with Floyd-Steinberg, so the banding and its cure lie side by
# side in the contact sheet, and renders a small dashboard page the demo
# writes (headless Chromium) onto the panel.
#
#   scripts/demo.sh [--panel WxH] [--dwell SECONDS] [--out DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/deps.sh"

panel=1600x1200
dwell=0
out="$root/build/demo-output"
while [ $# -gt 0 ]; do
    case "$1" in
    --panel) panel=$2; shift 2 ;;
    --dwell) dwell=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
    esac
done
case "$panel" in *x*) ;; *) echo "--panel wants WxH, e.g. 1600x1200" >&2; exit 2 ;; esac
case "$dwell" in ''|*[!0-9]*) echo "--dwell wants whole seconds" >&2; exit 2 ;; esac

# What configuring and building the programs needs (no tests), and the
# browser for the web page.
vx_need_packages "${VX_PACKAGES_BUILD[@]}" chromium

build="$root/build/demo"
echo "== building into $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" \
    --target vx3260-signage vx3260 vx3260-emu vx3260emu vx3260-demo-pictures \
    vx3260-demo-contact-sheet >/dev/null
emu="$build/emulator/vx3260-emu"
signage="$build/src/app/vx3260-signage"
tool="$build/src/cli/vx3260"

rm -rf "$out"
mkdir -p "$out/pictures"
out=$(cd "$out" && pwd)
echo "== drawing $panel demo pictures into $out/pictures"
"$build/demo/vx3260-demo-pictures" --panel "$panel" "$out/pictures" >/dev/null

# One signage file per run: the whole show upright, then the orientation
# picture mirrored, flipped and turned.
write_signage() { # file mirror flip images...
    local file=$1 mirror=$2 flip=$3
    shift 3
    {
        echo '<?xml version="1.0"?>'
        echo '<signage>'
        echo '  <epd name="vx3260-demo">'
        echo "    <image_path>$out/pictures/</image_path>"
        echo "    <dwell_time>$dwell</dwell_time>"
        echo '    <vcom>-1530</vcom>'
        echo '    <en_set_temperature>1</en_set_temperature>'
        echo '    <temperature>25</temperature>'
        echo '    <waveform_mode>2</waveform_mode>'
        echo '    <en_slide_show>0</en_slide_show>'
        echo "    <enable_mirror>$mirror</enable_mirror>"
        echo "    <enable_flip>$flip</enable_flip>"
        echo '    <enable_rotate>0</enable_rotate>'
        echo '    <image_name>'
        for img in "$@"; do echo "      <img>$img</img>"; done
        echo '    </image_name>'
        echo '  </epd>'
        echo '</signage>'
    } >"$file"
}

write_dashboard() { # file: a dashboard page of the kind people hang on a wall
    cat >"$1" <<'HTML'
<!doctype html>
<html><head><meta charset="utf-8"><style>
  html, body { margin: 0; height: 100%; background: #fff; color: #000;
               font-family: "DejaVu Sans", sans-serif; }
  body { display: grid; grid-template-rows: auto 1fr auto; padding: 4vh 5vw; box-sizing: border-box; }
  h1 { font-size: 9vh; margin: 0; border-bottom: 1vh solid #000; }
  table { width: 100%; border-collapse: collapse; font-size: 5vh; margin-top: 3vh; }
  td { padding: 1.2vh 0; border-bottom: 0.3vh solid #888; }
  td.t { width: 22%; font-weight: bold; }
  .bar { height: 4vh; background: linear-gradient(to right, #000, #fff); }
</style></head><body>
  <h1>Room 3.14 &middot; Today</h1>
  <table>
    <tr><td class="t">09:00</td><td>Stand-up</td></tr>
    <tr><td class="t">10:30</td><td>Panel refresh review</td></tr>
    <tr><td class="t">13:00</td><td>Lunch &mdash; soup of the day</td></tr>
    <tr><td class="t">15:00</td><td>Release 1.4 sign-off</td></tr>
  </table>
  <div class="bar"></div>
</body></html>
HTML
}

run() { # name mirror flip images...
    local name=$1
    shift
    write_signage "$out/$name.xml" "$@"
    shift 2
    echo "== $name: vx3260-emu --panel $panel --out $out/$name -- vx3260-signage"
    if [ "$name" = show ]; then
        # The main run's output on the terminal as well.
        "$emu" --panel "$panel" --signage "$out/$name.xml" --out "$out/$name" -- "$signage" \
            2>"$out/$name.summary.txt" | tee "$out/$name.txt" | sed 's/^/   | /'
    else
        "$emu" --panel "$panel" --signage "$out/$name.xml" --out "$out/$name" -- "$signage" \
            >"$out/$name.txt" 2>"$out/$name.summary.txt"
    fi
}

run show 0 0 01-gray-ramp.bmp 02-checkerboard.bmp 03-concentric.bmp 04-orientation.bmp \
    05-colour-bars.bmp
run mirror 1 0 04-orientation.bmp
run flip 0 1 04-orientation.bmp
run rotate 1 1 04-orientation.bmp

# The shade through vx3260 show: 16 gray levels cut it into bands; dithering
# spreads the levels so that the shade stays smooth.
for dither in none fs; do
    echo "== shade-$dither: vx3260-emu --panel $panel --out $out/shade-$dither -- vx3260 show --dither $dither 06-shade.png"
    "$emu" --panel "$panel" --out "$out/shade-$dither" -- "$tool" show --dither "$dither" \
        "$out/pictures/06-shade.png" 2>"$out/shade-$dither.txt"
    sed -n 's/^vx3260: /   | /p' "$out/shade-$dither.txt"
done

# A web page through vx3260 show: a dashboard the demo writes as a local file,
# rendered by headless Chromium at the panel's size, then dithered like a
# picture.
page="$out/pictures/07-dashboard.html"
write_dashboard "$page"
echo "== page: vx3260-emu --panel $panel --out $out/page -- vx3260 show --dither fs 07-dashboard.html"
"$emu" --panel "$panel" --out "$out/page" -- "$tool" show --dither fs "$page" 2>"$out/page.txt"
sed -n 's/^vx3260: /   | /p' "$out/page.txt"

frames=("$out"/show/frame-*.pgm "$out/mirror/frame-0001.pgm" "$out/flip/frame-0001.pgm"
    "$out/rotate/frame-0001.pgm" "$out/shade-none/frame-0001.pgm" "$out/shade-fs/frame-0001.pgm"
    "$out/page/frame-0001.pgm")
sheet="$out/contact-sheet.png"
"$build/demo/vx3260-demo-contact-sheet" "$sheet" "${frames[@]}" >/dev/null

echo
echo "The program's output:         $out/show.txt"
echo "Emulator summary:             $out/show.summary.txt"
echo "Panel pictures (PNG and PGM): $out/show/frame-0001.png ... frame-0005.png"
echo "Orientation runs:             $out/{mirror,flip,rotate}/frame-0001.png"
echo "Shade, no dither and fs:      $out/shade-none/frame-0001.png, $out/shade-fs/frame-0001.png"
echo "Web page (Chromium, fs):      $out/page/frame-0001.png"
echo "All frames side by side:      $sheet"
