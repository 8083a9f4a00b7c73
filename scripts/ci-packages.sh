#!/usr/bin/env bash
# Builds the amd64 Debian packages (cpack -G DEB), installs them with dpkg -i
# and tries what they installed:
#   - the package contents and control fields;
#   - the systemd unit, with systemd-analyze verify (offline);
#   - the demo: the installed program under the installed emulator, on a
#     generated signage file and pictures, and on the installed /etc signage
#     file the way the unit's commands run it;
#   - a C program built against the installed libxmlt-dev through pkg-config,
#     and the same program through CMake's find_package(xmlt).
# Runs as root (dpkg -i). Removes the packages again at the end unless
# VX_KEEP_PACKAGES=1; VX_VERBOSE=1 shows the output of passing checks too. Prints "packages: N passed, N failed"; exits non-zero on
# any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib/deps.sh
export DEBIAN_FRONTEND=noninteractive

if [ "$(id -u)" -ne 0 ]; then
    echo "ci-packages: needs root (dpkg -i)" >&2
    exit 1
fi

vx_need_packages cmake make g++ gcc pkg-config dpkg-dev file libpng-dev lsscsi systemd man-db

start=$(date +%s)
elapsed() { echo $(( $(date +%s) - start ))s; }
build=$root/build/packages
work=$(mktemp -d /tmp/vx-ci-packages.XXXXXX)
installed=()
signage_tmp=/tmp/slide_show_signage.xml
signage_saved=""

cleanup() {
    if [ -n "$signage_saved" ]; then
        mv -f "$signage_saved" "$signage_tmp"
    fi
    if [ ${#installed[@]} -gt 0 ] && [ "${VX_KEEP_PACKAGES:-0}" != 1 ]; then
        dpkg --purge "${installed[@]}" >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

pass=0
fail=0
check() { # check NAME COMMAND...: runs one check and counts it
    local name=$1
    shift
    if ( "$@" ) >"$work/check.log" 2>&1; then
        pass=$((pass + 1))
        echo "ok   $name"
        if [ "${VX_VERBOSE:-0}" = 1 ]; then sed 's/^/     | /' "$work/check.log"; fi
    else
        fail=$((fail + 1))
        echo "FAIL $name"
        sed 's/^/     | /' "$work/check.log"
    fi
}

echo "=== build the amd64 packages ($(elapsed)) ==="
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_TESTS=OFF -DVX_WITH_PNG=ON >/dev/null
cmake --build "$build" -j"${VX_JOBS:-2}"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB)
debs=("$build"/packages/*.deb)
for name in vx3260-signage vx3260-emu libxmlt-dev; do
    ls "$build"/packages/"${name}"_*_amd64.deb >/dev/null 2>&1 || {
        echo "ci-packages: no $name package was made" >&2
        exit 1
    }
done

echo "=== install with dpkg -i ($(elapsed)) ==="
dpkg -i "${debs[@]}"
installed=(vx3260-signage vx3260-emu libxmlt-dev)

echo "=== checks ($(elapsed)) ==="
bindir=/usr/bin
signage_files=$(dpkg -L vx3260-signage)
unit=$(grep -m1 '/systemd/system/vx3260-signage\.service$' <<<"$signage_files")
etc_signage=/etc/vx3260-signage/slide_show_signage.xml
pictures=/var/lib/vx3260-signage/pictures

# ---- contents and control fields
check_contents() {
    local deb f
    for f in $bindir/vx3260-signage $bindir/vx3260-emu; do
        [ -x "$f" ] || { echo "missing $f"; return 1; }
    done
    [ -f "$unit" ] || { echo "missing the unit"; return 1; }
    [ -f "$etc_signage" ] || { echo "missing $etc_signage"; return 1; }
    [ -d "$pictures" ] || { echo "missing $pictures"; return 1; }
    [ -f /usr/share/man/man1/vx3260-signage.1 ] || { echo "missing the man page"; return 1; }
    [ -f /usr/share/doc/vx3260-signage/README.md ] || { echo "missing the README"; return 1; }
    grep -q '/libvx3260emu\.so$' <<<"$(dpkg -L vx3260-emu)" || { echo "missing the interposer"; return 1; }
    [ -f /usr/include/xmlt/xmlt.h ] || { echo "missing xmlt/xmlt.h"; return 1; }
    grep -q '/libxmlt\.a$' <<<"$(dpkg -L libxmlt-dev)" || { echo "missing libxmlt.a"; return 1; }
    grep -q '/pkgconfig/xmlt\.pc$' <<<"$(dpkg -L libxmlt-dev)" || { echo "missing xmlt.pc"; return 1; }
    grep -q '/cmake/xmlt/xmltConfig\.cmake$' <<<"$(dpkg -L libxmlt-dev)" || { echo "missing xmltConfig.cmake"; return 1; }
    deb=$(ls "$build"/packages/vx3260-signage_*_amd64.deb)
    grep -qw lsscsi <<<"$(dpkg-deb -f "$deb" Depends)" || { echo "vx3260-signage does not depend on lsscsi"; return 1; }
    grep -qx amd64 <<<"$(dpkg-deb -f "$deb" Architecture)" || { echo "wrong architecture"; return 1; }
    grep -qx "$etc_signage" <<<"$(dpkg-deb -I "$deb" conffiles)" || { echo "$etc_signage is not a conffile"; return 1; }
    # Nothing of the emulator in the program's package, nothing of it on PATH
    # that could shadow the real lsscsi.
    ! grep -q 'vx3260emu' <<<"$(dpkg -L vx3260-signage)" || { echo "emulator files in vx3260-signage"; return 1; }
    ! grep -qx '/usr/bin/lsscsi' <<<"$(dpkg -L vx3260-emu)" || { echo "vx3260-emu ships /usr/bin/lsscsi"; return 1; }
    man -l /usr/share/man/man1/vx3260-signage.1 >/dev/null
}
check "package contents and control fields" check_contents

# ---- the unit
check_unit() {
    local out
    out=$(systemd-analyze verify "$unit" 2>&1) || { echo "$out"; return 1; }
    # verify also warns without failing; any line about our unit is a finding
    if grep -i 'vx3260' <<<"$out"; then return 1; fi
    grep -qx 'ExecStart=/usr/bin/vx3260-signage' "$unit"
    grep -q "^ExecStartPre=.*$etc_signage /tmp/slide_show_signage.xml" "$unit"
    grep -qx 'Restart=on-failure' "$unit"
    grep -q '^RestartSec=' "$unit"
    grep -qx 'WantedBy=multi-user.target' "$unit"
}
check "systemd unit (systemd-analyze verify)" check_unit

# ---- libxmlt-dev: a C program through pkg-config, and through find_package
expected_xml='<epd><mode levels="16">2</mode><pictures dir="/srv/pics/"><pic name="a.bmp"></pic><pic name="b&amp;c.bmp"></pic></pictures></epd>'
check_pkgconfig() {
    local flags
    flags=$(pkg-config --cflags --libs xmlt)
    echo "pkg-config: $flags"
    pkg-config --exact-version="$(dpkg-query -W -f='${Version}' libxmlt-dev)" xmlt
    gcc -std=c11 -Wall -Wextra -Werror -o "$work/consumer-pc" packaging/tests/xmlt_consumer.c $flags
    "$work/consumer-pc" >"$work/consumer-pc.out"
    cat "$work/consumer-pc.out"
    [ "$(cat "$work/consumer-pc.out")" = "$expected_xml" ]
}
check "C program against libxmlt-dev via pkg-config" check_pkgconfig

check_find_package() {
    cmake -S packaging/tests/cmake-consumer -B "$work/cmake-consumer" -DCMAKE_BUILD_TYPE=Release
    cmake --build "$work/cmake-consumer"
    "$work/cmake-consumer/xmlt_consumer" >"$work/consumer-cmake.out"
    cat "$work/consumer-cmake.out"
    [ "$(cat "$work/consumer-cmake.out")" = "$expected_xml" ]
}
check "C program against libxmlt-dev via find_package(xmlt)" check_find_package

# ---- the demo from the installed files
panel_w=1600
panel_h=1200
gcc -std=c11 -O2 -Wall -Wextra -Werror -o "$work/make_bmp" packaging/tests/make_bmp.c

count_frames() { # count_frames DIR: pictures the emulator wrote
    find "$1" -maxdepth 1 -name 'frame-*.pgm' | wc -l
}

check_demo() {
    local pics=$work/demo-pics out=$work/demo-out n
    mkdir -p "$pics" "$out"
    for n in 0 1 2 3; do
        "$work/make_bmp" $panel_w $panel_h $n "$pics/demo-$n.bmp"
    done
    cat >"$work/demo-signage.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<signage>
  <epd name="ci-demo">
    <image_path>$pics/</image_path>
    <dwell_time>0</dwell_time>
    <vcom>-1500</vcom>
    <en_set_temperature>1</en_set_temperature>
    <temperature>25</temperature>
    <waveform_mode>2</waveform_mode>
    <en_slide_show>0</en_slide_show>
    <enable_mirror>0</enable_mirror>
    <enable_flip>0</enable_flip>
    <enable_rotate>0</enable_rotate>
    <image_name><img>demo-0.bmp</img><img>demo-1.bmp</img></image_name>
    <image_name><img>demo-2.bmp</img><img>demo-3.bmp</img></image_name>
  </epd>
</signage>
XML
    $bindir/vx3260-emu --out "$out" --signage "$work/demo-signage.xml" -- $bindir/vx3260-signage \
        >"$work/demo.stdout" 2>"$work/demo.stderr"
    cat "$work/demo.stdout" "$work/demo.stderr"
    grep -q '^epd name = ci-demo' "$work/demo.stdout"
    [ "$(grep -c '^Display : ' "$work/demo.stdout")" -eq 4 ]
    [ "$(grep -c '^Slide Show finished' "$work/demo.stdout")" -eq 2 ]
    [ "$(count_frames "$out")" -eq 4 ]
    [ -s "$out/commands.log" ]
}
check "demo: installed program under the installed emulator" check_demo

# The unit's own commands, in order, with the installed /etc signage file
# and pictures in the installed picture folder (the program runs under the
# emulator instead of on a controller).
check_unit_commands() {
    local pre start names name out=$work/unit-out rc=0
    pre=$(sed -n 's/^ExecStartPre=//p' "$unit")
    start=$(sed -n 's/^ExecStart=//p' "$unit")
    [ -n "$pre" ] && [ -n "$start" ]
    if [ -e "$signage_tmp" ]; then
        signage_saved=$work/saved-signage.xml
        mv -f "$signage_tmp" "$signage_saved"
    fi
    $pre
    cmp "$etc_signage" "$signage_tmp"
    names=$(grep -o '<img>[^<]*</img>' "$signage_tmp" | sed 's/<img>\(.*\)<\/img>/\1/' | sort -u)
    [ -n "$names" ] || { echo "the installed signage file lists no picture"; return 1; }
    n=0
    while IFS= read -r name; do
        mkdir -p "$(dirname "$pictures/$name")"
        "$work/make_bmp" $panel_w $panel_h $((n % 4)) "$pictures/$name"
        n=$((n + 1))
    done <<<"$names"
    mkdir -p "$out"
    # The installed example may loop for ever and dwell long: stop it once
    # it has shown its first picture (or after a minute at most) and look
    # at what it did until then.
    timeout 60 $bindir/vx3260-emu --out "$out" -- $start >"$work/unit.stdout" 2>&1 &
    local pid=$! waited=0
    while kill -0 $pid 2>/dev/null && [ "$(count_frames "$out")" -lt 1 ] && [ $waited -lt 600 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    sleep 0.5
    kill -TERM $pid 2>/dev/null || true
    wait $pid || rc=$?
    while IFS= read -r name; do rm -f "$pictures/$name"; done <<<"$names"
    cat "$work/unit.stdout"
    # 0: a single pass ended; 124 or 143: stopped here while it looped
    case $rc in 0 | 124 | 143) ;; *) echo "exit status $rc"; return 1 ;; esac
    grep -q "^image path = $pictures/\$" "$work/unit.stdout"
    grep -q "^Display : $pictures/" "$work/unit.stdout"
    ! grep -q '^fopen fp error' "$work/unit.stdout"
    [ "$(count_frames "$out")" -ge 1 ]
}
check "unit commands: /etc signage file, installed pictures folder" check_unit_commands

echo
echo "=== packages done ($(elapsed)) ==="
echo "packages: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
