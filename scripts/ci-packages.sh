#!/usr/bin/env bash
# Builds the amd64 Debian packages (cpack -G DEB), checks them as a packager
# would and takes them through their life on this machine:
#   - lintian on every package: any error or warning fails (a warning that
#     stays must be overridden in the package, with its reason);
#   - the maintainer scripts are the ones Debian's debhelper writes;
#   - the previous build (the packages of VX_PREVIOUS_BUILD, 0.1.0) is
#     installed, its service enabled and its /etc signage file edited, then
#     upgraded to these packages: the edit and the enablement stay, the
#     interposer leaves the public library folder;
#   - on the upgraded system: the package contents, the systemd unit with
#     systemd-analyze verify (offline), C and C++ programs built against
#     libxmlt-dev (pkg-config, find_package), the demo from the installed
#     files, vx3260 (list, show, its completion) under the installed
#     emulator, the player's unit and playlist and the installed player under
#     the installed emulator, and the unit's own commands on the installed
#     signage file;
#   - remove (the edited conffile stays), install again (the edit and the
#     enablement are back), purge, and a fresh install and purge: nothing is
#     left behind in the folders the packages touch.
# Runs as root (dpkg -i). Purges the packages at the end unless
# VX_KEEP_PACKAGES=1; VX_VERBOSE=1 shows the output of passing checks too.
# Prints "packages: N passed, N failed"; exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib/deps.sh
export DEBIAN_FRONTEND=noninteractive

if [ "$(id -u)" -ne 0 ]; then
    echo "ci-packages: needs root (dpkg -i)" >&2
    exit 1
fi

# The build configures the whole project, so it needs every library it links.
vx_need_packages "${VX_PACKAGES_BUILD[@]}" "${VX_PACKAGES_TEST[@]}" "${VX_PACKAGES_DEB[@]}"

# The packages as they were before Debian's rules were followed: version
# 0.1.0, the upgrade test's starting point.
previous=${VX_PREVIOUS_BUILD:-79ca048}

start=$(date +%s)
elapsed() { echo $(( $(date +%s) - start ))s; }
build=$root/build/packages
work=$(mktemp -d /tmp/vx-ci-packages.XXXXXX)
packages=(vx3260-signage vx3260-emu libxmlt-dev vx3260)
# What the previous build shipped.
previous_packages=(vx3260-signage vx3260-emu libxmlt-dev)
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
    local name=$1 rc
    shift
    # Not as the condition of an if: there bash would ignore set -e in the
    # check, and only its last command would count.
    set +e
    ( set -e; "$@" ) >"$work/check.log" 2>&1
    rc=$?
    set -e
    if [ $rc -eq 0 ]; then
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
debs=()
for name in "${packages[@]}"; do
    deb=$(find "$build/packages" -maxdepth 1 -name "${name}_*_amd64.deb")
    [ -n "$deb" ] || { echo "ci-packages: no $name package was made" >&2; exit 1; }
    debs+=("$deb")
done
signage_deb=${debs[0]}
tool_deb=${debs[3]}

echo "=== the previous build, $previous ($(elapsed)) ==="
# Only the targets that go into packages, built once per commit and kept.
old=$root/build/packages-$previous
old_debs=()
for name in "${previous_packages[@]}"; do
    deb=$(find "$old/build/packages" -maxdepth 1 -name "${name}_*_amd64.deb" 2>/dev/null || true)
    [ -z "$deb" ] || old_debs+=("$deb")
done
if [ ${#old_debs[@]} -ne ${#previous_packages[@]} ]; then
    git -C "$root" cat-file -e "$previous^{commit}" 2>/dev/null || {
        echo "ci-packages: commit $previous (the previous build) is not in this repository" >&2
        exit 1
    }
    rm -rf "$old"
    mkdir -p "$old/src"
    git -C "$root" archive "$previous" | tar -x -C "$old/src"
    # Without the dependency of install on "all", cpack needs only these.
    cmake -S "$old/src" -B "$old/build" -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_TESTS=OFF \
        -DVX_WITH_PNG=ON -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
    cmake --build "$old/build" -j"${VX_JOBS:-2}" --target vx3260-signage vx3260-emu vx3260emu xmlt
    (cd "$old/build" && cpack -G DEB >/dev/null)
    old_debs=()
    for name in "${previous_packages[@]}"; do
        deb=$(find "$old/build/packages" -maxdepth 1 -name "${name}_*_amd64.deb")
        [ -n "$deb" ] || { echo "ci-packages: the previous build made no $name package" >&2; exit 1; }
        old_debs+=("$deb")
    done
fi
printf '%s\n' "${old_debs[@]##*/}"

bindir=/usr/bin
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
unit=/usr/lib/systemd/system/vx3260-signage.service
etc_signage=/etc/vx3260-signage/slide_show_signage.xml
pictures=/var/lib/vx3260-signage/pictures
wants_link=/etc/systemd/system/multi-user.target.wants/vx3260-signage.service
public_interposer=/usr/lib/$multiarch/libvx3260emu.so
private_interposer=/usr/lib/$multiarch/vx3260-emu/libvx3260emu.so

echo "=== as a packager checks them ($(elapsed)) ==="
# ---- lintian, as a packager runs it; overrides shipped in a package count
check_lintian() {
    lintian --fail-on error,warning --info "$1"
}
for deb in "${debs[@]}"; do
    check "lintian ${deb##*/}" check_lintian "$deb"
done

# ---- maintainer scripts: each must be what Debian's helpers make of it.
# Its debhelper blocks are folded back to #DEBHELPER#, and dh_installsystemd
# with the options its "# Blocks:" line names (none: no blocks) and
# dh_installdeb must give the script back.
check_maintscripts_of() { # check_maintscripts_of DEB
    local deb=$1 pkg ctrl dh script flags found=0
    pkg=$(dpkg-deb -f "$deb" Package)
    ctrl=$work/ctrl/$pkg
    dh=$work/dh/$pkg
    rm -rf "$ctrl" "$dh"
    mkdir -p "$dh/debian" "$ctrl"
    dpkg-deb -e "$deb" "$ctrl"
    cp packaging/debian/changelog "$dh/debian/changelog"
    local description
    description=$(dpkg-deb -f "$deb" Description)
    cat >"$dh/debian/control" <<EOF
Source: vx3260-signage
Maintainer: $(dpkg-deb -f "$deb" Maintainer)
Build-Depends: debhelper-compat (= 13)

Package: $pkg
Architecture: any
Description: ${description%%$'\n'*}
EOF
    for script in preinst postinst prerm postrm; do
        [ -f "$ctrl/$script" ] || continue
        found=$((found + 1))
        flags=$(sed -n 's/^# Blocks: dh_installsystemd\( \|$\)//p' "$ctrl/$script")
        rm -rf "${dh:?}/debian/$pkg" "$dh/debian/.debhelper" "$dh"/debian/*.debhelper \
            "$dh/debian/$pkg".{preinst,postinst,prerm,postrm}
        # The package's units, where dh_installsystemd looks for them.
        mkdir -p "$dh/debian/$pkg/lib/systemd/system"
        dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$dh/debian/$pkg/lib/systemd/system" \
            --wildcards --no-wildcards-match-slash --strip-components=5 './usr/lib/systemd/system/*' \
            2>/dev/null || true
        # dh_installdeb keeps the placeholder's line end after the blocks.
        awk '/^# Automatically added by dh_/ { if (!done) print "#DEBHELPER#"; skip = 1; done = 1; next }
             /^# End automatically added section$/ { skip = 0; after = 1; next }
             skip { next }
             after && /^$/ { after = 0; next }
             { after = 0; print }' "$ctrl/$script" >"$dh/debian/$pkg.$script"
        (
            cd "$dh"
            if grep -q '^# Blocks: dh_installsystemd' "$ctrl/$script"; then
                # shellcheck disable=SC2086
                dh_installsystemd -p"$pkg" $flags
            fi
            dh_installdeb -p"$pkg"
        )
        # The helper's version in the block markers may differ from ours.
        diff -u <(sed -E 's|(dh_[a-z]+)/[0-9][^ ]*|\1|' "$dh/debian/$pkg/DEBIAN/$script") \
            <(sed -E 's|(dh_[a-z]+)/[0-9][^ ]*|\1|' "$ctrl/$script") ||
            { echo "$pkg $script: not what dh_installsystemd $flags and dh_installdeb write"; return 1; }
        echo "$pkg $script: dh_installsystemd $flags"
    done
    echo "$pkg: $found maintainer scripts"
}
check_maintscripts() {
    local deb
    # The service's package has all three.
    for script in postinst prerm postrm; do
        dpkg-deb --ctrl-tarfile "$signage_deb" | tar -t "./$script" >/dev/null
    done
    for deb in "${debs[@]}"; do
        check_maintscripts_of "$deb"
    done
}
check "maintainer scripts are debhelper's" check_maintscripts

# ---- every package: its changelog names its version, its copyright the license
check_doc_files() {
    local deb name doc version
    for deb in "${debs[@]}"; do
        name=$(dpkg-deb -f "$deb" Package)
        doc=$work/doc/$name
        mkdir -p "$doc"
        dpkg-deb -x "$deb" "$doc"
        zcat "$doc/usr/share/doc/$name/changelog.Debian.gz" >"$doc/changelog"
        version=$(dpkg-parsechangelog -l "$doc/changelog" -S Version)
        [ "$version" = "$(dpkg-deb -f "$deb" Version)" ] || { echo "$name: changelog says $version"; return 1; }
        grep -qx 'License: Expat' "$doc/usr/share/doc/$name/copyright" || { echo "$name: copyright"; return 1; }
        # The license text is the one at the top of the tree.
        diff <(awk '/^License: Expat$/ { text = ""; p = 1; next }
                    p { sub(/^ /, ""); if ($0 == ".") $0 = ""; text = text $0 "\n" }
                    END { printf "%s", text }' "$doc/usr/share/doc/$name/copyright") \
            <(sed '1,4d' LICENSE) || { echo "$name: the license text is not LICENSE's"; return 1; }
    done
}
check "changelog and copyright of every package" check_doc_files

# ---- the life of the packages on this machine
# The folders the packages (old and new) put paths in, listed one level deep,
# and the enablement links and deb-systemd-helper's state in full.
mapfile -t touched < <(for deb in "${debs[@]}" "${old_debs[@]}"; do
    dpkg-deb --fsys-tarfile "$deb" | tar -t
done | sed 's|^\.||; s|/$||' | xargs -n1 dirname | sort -u)
snapshot() { # snapshot FILE
    local d
    {
        for d in "${touched[@]}"; do
            if [ -d "$d" ]; then find "$d" -mindepth 1 -maxdepth 1; fi
        done
        for d in /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
            /var/lib/systemd/deb-systemd-helper-masked; do
            if [ -d "$d" ]; then find "$d"; fi
        done
    } | sort -u >"$1"
}
# Paths that are new since the first snapshot and that no installed package
# owns (another user's apt run on a shared machine owns its files), and paths
# that are gone.
compare_snapshot() {
    local now=$work/snapshot-now added removed path left=""
    snapshot "$now"
    added=$(comm -13 "$work/snapshot-before" "$now")
    removed=$(comm -23 "$work/snapshot-before" "$now")
    while IFS= read -r path; do
        [ -n "$path" ] || continue
        dpkg -S "$path" >/dev/null 2>&1 || left+="left behind: $path"$'\n'
    done <<<"$added"
    while IFS= read -r path; do
        [ -n "$path" ] || continue
        left+="gone: $path"$'\n'
    done <<<"$removed"
    [ -z "$left" ] || { printf '%s' "$left"; return 1; }
}

echo "=== install the previous build, upgrade ($(elapsed)) ==="
for name in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
    if [ -n "$status" ] && [ "$status" != "unknown ok not-installed" ]; then
        echo "purging $name ($status) left from an earlier run"
        dpkg --purge "$name" >/dev/null
    fi
done
# What a purge removes may also be there without the packages: the player
# run from a build (vx3260 play URL as root) fills its cache folder. The
# purge checks would count it as lost: the run starts from what a purge
# leaves, as for packages left by an earlier run.
player_cache=/var/cache/vx3260
player_state=/var/lib/vx3260
if [ -e "$player_cache" ] && ! dpkg -S "$player_cache" >/dev/null 2>&1; then
    echo "removing $player_cache left by a player run without the packages"
    rm -rf "$player_cache"
fi
for d in "$player_state/pictures" "$player_state"; do
    if [ -d "$d" ] && ! dpkg -S "$d" >/dev/null 2>&1; then
        rmdir --ignore-fail-on-non-empty "$d"
    fi
done
snapshot "$work/snapshot-before"
edited=$work/edited-signage.xml

# An administrator's day: install, enable the service, change the dwell time.
step_install_previous() {
    dpkg -i "${old_debs[@]}"
    [ "$(dpkg-query -W -f='${Version}' vx3260-signage)" = 0.1.0 ]
    systemctl enable vx3260-signage.service
    [ -L "$wants_link" ]
    sed -i 's|<dwell_time>[^<]*</dwell_time>|<dwell_time>7</dwell_time>|' "$etc_signage"
    grep -q '<dwell_time>7</dwell_time>' "$etc_signage"
    cp "$etc_signage" "$edited"
}
installed=("${packages[@]}")
check "install the previous build, enable the service, edit the signage file" step_install_previous

step_upgrade() {
    # As apt does without asking: a changed conffile keeps the local version.
    dpkg --force-confdef --force-confold -i "${debs[@]}"
    [ "$(dpkg-query -W -f='${Version}' vx3260-signage)" = "$(dpkg-deb -f "$signage_deb" Version)" ]
    cmp "$edited" "$etc_signage" || { echo "the edit of $etc_signage is lost"; return 1; }
    [ -L "$wants_link" ] || { echo "the service is no longer enabled"; return 1; }
    [ ! -e "$public_interposer" ] || { echo "$public_interposer is left behind"; return 1; }
    [ -f "$private_interposer" ] || { echo "missing $private_interposer"; return 1; }
}
check "upgrade: the edit and the enablement stay, the interposer moves" step_upgrade

echo "=== the upgraded system ($(elapsed)) ==="
# ---- contents and control fields
check_contents() {
    local deb f signage_list emu_list xmlt_list
    signage_list=$(dpkg -L vx3260-signage)
    emu_list=$(dpkg -L vx3260-emu)
    xmlt_list=$(dpkg -L libxmlt-dev)
    for f in $bindir/vx3260-signage $bindir/vx3260-emu; do
        [ -x "$f" ] || { echo "missing $f"; return 1; }
    done
    for f in "$unit" "$etc_signage" /usr/share/doc/vx3260-signage/README.md "$private_interposer" \
        /usr/include/xmlt/xmlt.h /usr/include/xmlt/xmlt.hpp /usr/lib/"$multiarch"/libxmlt.a \
        /usr/lib/"$multiarch"/pkgconfig/xmlt.pc /usr/lib/"$multiarch"/cmake/xmlt/xmltConfig.cmake \
        /usr/lib/"$multiarch"/cmake/xmlt/xmltTargets.cmake; do
        [ -f "$f" ] || { echo "missing $f"; return 1; }
    done
    [ -d "$pictures" ] || { echo "missing $pictures"; return 1; }
    # The launcher finds its interposer in the private folder.
    $bindir/vx3260-emu -- /bin/true
    # Man pages, compressed, and readable by man.
    for f in vx3260-signage vx3260-emu; do
        [ -f /usr/share/man/man1/$f.1.gz ] || { echo "missing the man page of $f"; return 1; }
        man -l /usr/share/man/man1/$f.1.gz >/dev/null
    done
    deb=$signage_deb
    grep -qw lsscsi <<<"$(dpkg-deb -f "$deb" Depends)" || { echo "vx3260-signage does not depend on lsscsi"; return 1; }
    grep -qx amd64 <<<"$(dpkg-deb -f "$deb" Architecture)" || { echo "wrong architecture"; return 1; }
    grep -qx "$etc_signage" <<<"$(dpkg-deb -I "$deb" conffiles)" || { echo "$etc_signage is not a conffile"; return 1; }
    # Nothing of the emulator in the program's package, nothing of it on PATH
    # that could shadow the real lsscsi, no preload library where the loader
    # looks for libraries.
    ! grep -q 'vx3260emu' <<<"$signage_list" || { echo "emulator files in vx3260-signage"; return 1; }
    ! grep -qx '/usr/bin/lsscsi' <<<"$emu_list" || { echo "vx3260-emu ships /usr/bin/lsscsi"; return 1; }
    ! grep -qx "/usr/lib/$multiarch/[^/]*\.so[.0-9]*" <<<"$emu_list" || { echo "vx3260-emu ships a public library"; return 1; }
    grep -q . <<<"$xmlt_list"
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
    # The library's version is the package's without the Debian revision.
    pkg-config --exact-version="$(dpkg-query -W -f='${source:Upstream-Version}' libxmlt-dev)" xmlt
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

# A C++ project, Debug (the package holds the Release configuration only).
check_find_package_cxx() {
    cmake -S packaging/tests/cmake-consumer-cxx -B "$work/cmake-consumer-cxx" -DCMAKE_BUILD_TYPE=Debug
    cmake --build "$work/cmake-consumer-cxx"
    "$work/cmake-consumer-cxx/xmlt_cxx_consumer" >"$work/consumer-cxx.out"
    cat "$work/consumer-cxx.out"
    [ "$(cat "$work/consumer-cxx.out")" = "$expected_xml" ]
}
check "C++ program with xmlt.hpp via find_package(xmlt)" check_find_package_cxx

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

# ---- vx3260: the tool's files, and the tool under the installed emulator
check_tool() {
    local out=$work/tool-out list completion
    [ -x $bindir/vx3260 ] || { echo "missing $bindir/vx3260"; return 1; }
    man -l /usr/share/man/man1/vx3260.1.gz >/dev/null
    grep -qx /etc/vx3260/controllers <<<"$(dpkg-deb -I "$tool_deb" conffiles)" ||
        { echo "/etc/vx3260/controllers is not a conffile"; return 1; }
    grep -qw chromium <<<"$(dpkg-deb -f "$tool_deb" Recommends)" ||
        { echo "vx3260 does not recommend chromium"; return 1; }
    [ -d /var/lib/vx3260 ] && [ -d /var/cache/vx3260 ] || { echo "missing /var folders"; return 1; }
    list=$($bindir/vx3260-emu -- $bindir/vx3260 list 2>/dev/null)
    echo "$list"
    grep -q '^/dev/sg0 .*VX3260EMU0001 .*1600x1200$' <<<"$list"
    "$work/make_bmp" $panel_w $panel_h 2 "$work/tool.bmp"
    $bindir/vx3260-emu --out "$out" -- $bindir/vx3260 show "$work/tool.bmp"
    [ "$(count_frames "$out")" -eq 1 ]
    # The completion, as bash-completion loads it.
    completion=$(bash -c '. /usr/share/bash-completion/bash_completion
        . /usr/share/bash-completion/completions/vx3260
        COMP_WORDS=(vx3260 fl); COMP_CWORD=1; COMP_LINE="vx3260 fl"; COMP_POINT=${#COMP_LINE}
        _vx3260 vx3260 fl vx3260; echo "${COMPREPLY[*]}"')
    [ "$completion" = flash ] || { echo "completion of 'vx3260 fl': '$completion'"; return 1; }
}
check "vx3260: files, list and show under the installed emulator, completion" check_tool

# The player's unit and playlist, and the installed player playing a
# playlist under the installed emulator until SIGTERM (status 0).
check_player() {
    local punit=/lib/systemd/system/vx3260-player.service out=$work/player-out verify log pid i rc=0
    verify=$(systemd-analyze verify "$punit" 2>&1) || { echo "$verify"; return 1; }
    if grep -i 'vx3260' <<<"$verify"; then return 1; fi
    grep -qx 'ExecStart=/usr/bin/vx3260 play /etc/vx3260/playlist.xml' "$punit"
    grep -qx 'Type=notify' "$punit"
    grep -qx /etc/vx3260/playlist.xml <<<"$(dpkg-deb -I "$tool_deb" conffiles)" ||
        { echo "/etc/vx3260/playlist.xml is not a conffile"; return 1; }
    [ -f /usr/share/doc/vx3260/examples/playlist.xml ] || { echo "no example playlist"; return 1; }
    mkdir -p "$work/player"
    "$work/make_bmp" $panel_w $panel_h 1 "$work/player/p.bmp"
    printf '<signage><epd><image_path></image_path><dwell_time>0</dwell_time><en_slide_show>0</en_slide_show><image_name><img>p.bmp</img></image_name></epd></signage>\n' \
        >"$work/player/list.xml"
    $bindir/vx3260-emu --out "$out" -- $bindir/vx3260 play "$work/player/list.xml" \
        >"$work/player/log.txt" 2>&1 &
    pid=$!
    for i in $(seq 300); do
        log=$(cat "$work/player/log.txt")
        case "$log" in *"INFO: finished: "*) break ;; esac
        sleep 0.1
    done
    kill -TERM "$pid"
    wait "$pid" || rc=$?
    cat "$work/player/log.txt"
    [ "$rc" -eq 0 ] || { echo "vx3260 play ended with status $rc"; return 1; }
    [ "$(count_frames "$out")" -eq 1 ]
}
check "vx3260 play: its unit, its playlist, a picture under the installed emulator" check_player

# The unit's own commands, in order, with the installed /etc signage file
# and pictures in the installed picture folder (the program runs under the
# emulator instead of on a controller).
check_unit_commands() {
    # names and name are not local: the trap below reads them after the return.
    local pre start out=$work/unit-out rc=0
    pre=$(sed -n 's/^ExecStartPre=//p' "$unit")
    start=$(sed -n 's/^ExecStart=//p' "$unit")
    [ -n "$pre" ] && [ -n "$start" ]
    $pre
    cmp "$etc_signage" "$signage_tmp"
    names=$(grep -o '<img>[^<]*</img>' "$signage_tmp" | sed 's/<img>\(.*\)<\/img>/\1/' | sort -u)
    [ -n "$names" ] || { echo "the installed signage file lists no picture"; return 1; }
    # The check runs in a subshell of its own: this runs when it ends.
    trap 'while IFS= read -r name; do rm -f "$pictures/$name"; done <<<"$names"' EXIT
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
    cat "$work/unit.stdout"
    # 0: a single pass ended; 124 or 143: stopped here while it looped
    case $rc in 0 | 124 | 143) ;; *) echo "exit status $rc"; return 1 ;; esac
    grep -q "^image path = $pictures/\$" "$work/unit.stdout"
    grep -q "^Display : $pictures/" "$work/unit.stdout"
    if grep '^fopen fp error' "$work/unit.stdout"; then return 1; fi
    [ "$(count_frames "$out")" -ge 1 ]
}
# The unit's first command writes /tmp/slide_show_signage.xml: a file of
# that name is put aside meanwhile.
if [ -e "$signage_tmp" ]; then
    signage_saved=$work/saved-signage.xml
    mv -f "$signage_tmp" "$signage_saved"
fi
check "unit commands: /etc signage file, installed pictures folder" check_unit_commands
rm -f "$signage_tmp"
if [ -n "$signage_saved" ]; then
    mv -f "$signage_saved" "$signage_tmp"
    signage_saved=""
fi

echo "=== remove, install again, purge ($(elapsed)) ==="
step_remove() {
    local f
    dpkg -r "${packages[@]}"
    [ "$(dpkg-query -W -f='${Status}' vx3260-signage)" = "deinstall ok config-files" ]
    cmp "$edited" "$etc_signage" || { echo "the edited $etc_signage did not stay"; return 1; }
    for f in $bindir/vx3260-signage $bindir/vx3260-emu "$unit" "$private_interposer" \
        /usr/include/xmlt/xmlt.h $bindir/vx3260; do
        [ ! -e "$f" ] || { echo "$f stayed"; return 1; }
    done
}
check "remove: the edited signage file stays, the rest goes" step_remove

step_install_again() {
    dpkg --force-confdef --force-confold -i "${debs[@]}"
    cmp "$edited" "$etc_signage" || { echo "the edit of $etc_signage is lost"; return 1; }
    [ -L "$wants_link" ] || { echo "the service is no longer enabled"; return 1; }
}
check "install again: the edit and the enablement are back" step_install_again

step_purge() {
    dpkg --purge "${packages[@]}"
    compare_snapshot
}
check "purge: nothing left behind" step_purge

# A first installation: the service stays disabled, the signage file is the
# package's; a purge leaves nothing.
step_fresh() {
    dpkg -i "${debs[@]}"
    [ ! -e "$wants_link" ] || { echo "the installation enabled the service"; return 1; }
    cmp <(dpkg-deb --fsys-tarfile "$signage_deb" | tar -xO ".$etc_signage") "$etc_signage"
    dpkg --purge "${packages[@]}"
    compare_snapshot
}
check "fresh install and purge: service not enabled, nothing left behind" step_fresh

if [ "${VX_KEEP_PACKAGES:-0}" = 1 ]; then
    dpkg -i "${debs[@]}" >/dev/null
fi

echo
echo "=== packages done ($(elapsed)) ==="
echo "packages: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
