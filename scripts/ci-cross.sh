#!/usr/bin/env bash
# Cross builds for the ARM64 board (aarch64) and a big-endian host (s390x),
# Release, with the whole unit suite and the end-to-end suite run under
# qemu-user. A toolchain or qemu that does not work fails the run.
#
# The aarch64 build compiles against, and its programs run in, a root of the
# board's own Debian 12 packages (arm64, made by mmdebstrap, kept in
# VX_CROSS_CACHE), so it builds and packages everything the board gets: the
# tool and the player too.
#
# Usage: scripts/ci-cross.sh [ARCH...]      (default: aarch64 s390x)
#        scripts/ci-cross.sh --root         makes the aarch64 preset's root only
# Environment: VX_JOBS (default 2), VX_CROSS_CACHE (default /var/cache/vx-ci).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib/deps.sh
export DEBIAN_FRONTEND=noninteractive

root_only=0
if [ "${1:-}" = --root ]; then
    root_only=1
    shift
fi
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(aarch64 s390x)
[ "$root_only" -eq 0 ] || arches=(aarch64)
jobs=${VX_JOBS:-2}

# Tests that must be part of an architecture's run. On aarch64 the compiler
# fuses multiply-adds unless told not to, so the exhaustive check of the gray
# conversion over all 2^24 colours has to run there in full.
declare -A required=(
    [aarch64]="GrayKernelTest.EveryColourMatchesTheDoubleFormula"
    [s390x]=""
)
# The picture pipeline's gamma tables, scaling and dithering kernels must
# give the bytes recorded on x86-64.
picture_required="SameBytesEverywhere.GammaTables SameBytesEverywhere.Scaling SameBytesEverywhere.DitheringKernels"
required[aarch64]+=" $picture_required"
# The board runs the tool and the player: their end-to-end tests (the real
# programs under the emulator, the player against a real nginx) run there.
required[aarch64]+=" Cli. Play."
required[s390x]+=" $picture_required"

# The host launcher's build configures the whole project: every host library.
packages=("${VX_BUILD_PACKAGES[@]}" "${VX_CROSS_PACKAGES[@]}")
for arch in "${arches[@]}"; do
    case $arch in
        aarch64 | s390x) packages+=("g++-$arch-linux-gnu") ;;
        *) echo "ci-cross: unknown architecture '$arch' (aarch64, s390x)" >&2; exit 2 ;;
    esac
done
vx_need_packages "${packages[@]}"

start=$(date +%s)
elapsed() { echo $(( $(date +%s) - start ))s; }

# The board's root for the aarch64 build (VX_CROSS_ROOT of the preset): the
# arm64 Debian 12 packages of VX_ARM64_SYSROOT_PACKAGES and what they depend
# on, unpacked by mmdebstrap without running anything of them, so no arm64
# package ever enters the host's own package database. The tarball is kept
# in VX_CROSS_CACHE (default /var/cache/vx-ci) for a week, per package list.
# Beside the files, var/lib/vx-root/shlibs holds the shlibs lines of every
# package in it, by which the packaging names the libraries' packages.
arm64_sources=("deb http://deb.debian.org/debian bookworm main"
    "deb http://deb.debian.org/debian bookworm-updates main"
    "deb http://deb.debian.org/debian-security bookworm-security main")
arm64_root_dir=$root/build/aarch64-root # the aarch64 preset's VX_CROSS_ROOT
arm64_shlibs=$arm64_root_dir/var/lib/vx-root/shlibs
arm64_root() ( # arm64_root DIR
    set -e
    local dir=$1 cache=${VX_CROSS_CACHE:-/var/cache/vx-ci} key tarball link target old
    key=$(printf '%s\n' "${VX_ARM64_SYSROOT_PACKAGES[@]}" "${arm64_sources[@]}" | sha256sum)
    tarball=$cache/arm64-root-${key:0:16}.tar
    mkdir -p "$cache"
    old=$(find "$tarball" -mtime +6 2>/dev/null || true)
    if [ ! -s "$tarball" ] || [ -n "$old" ]; then
        echo "arm64 root: making $tarball"
        local include
        include=$(IFS=,; echo "${VX_ARM64_SYSROOT_PACKAGES[*]}")
        # The hook runs after the unpacking, while the packages are still there.
        mmdebstrap --quiet --architectures=arm64 --variant=extract --include="$include" \
            --extract-hook='d=$1/var/lib/vx-root; mkdir -p "$d"; for deb in "$1"/var/cache/apt/archives/*.deb; do dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs 2>/dev/null || true; done >"$d/shlibs"' \
            bookworm "$cache/arm64-root-${key:0:16}.new.tar" "${arm64_sources[@]}" </dev/null
        mv -f "$cache/arm64-root-${key:0:16}.new.tar" "$tarball"
        find "$cache" -maxdepth 1 -name 'arm64-root-*.tar' ! -path "$tarball" -delete
    fi
    rm -rf "$dir"
    mkdir -p "$dir"
    tar -C "$dir" -xf "$tarball"
    [ -s "$dir/var/lib/vx-root/shlibs" ]
    # qemu -L looks up every absolute path in the root first: only the
    # programs' files stay, so /dev, /etc, /tmp and /var are the host's.
    rm -rf "$dir/dev" "$dir/etc" "$dir/tmp" "$dir/var/cache" "$dir/var/lib/dpkg" "$dir/var/lib/apt" \
        "$dir/var/log" "$dir/usr/share/doc" "$dir/usr/share/man" "$dir/usr/share/locale"
    # Absolute links (libm.so -> /lib/...) would point into the host.
    while IFS= read -r -d '' link; do
        target=$(readlink "$link")
        ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$dir$target")" "$link"
    done < <(find "$dir" -type l -lname '/*' -print0)
    [ -z "$(find "$dir" -type l -lname '/*')" ]
    [ -e "$dir/lib/ld-linux-aarch64.so.1" ]
)
if [ "$root_only" -eq 1 ]; then
    arm64_root "$arm64_root_dir"
    echo "arm64 root: $arm64_root_dir"
    exit 0
fi
total_pass=0
total_fail=0
failed_arches=()
summary=()

# A target test program cannot start another target program under
# qemu-user, so the tests that run programs under the emulator use the HOST
# launcher, which starts the target programs through qemu (--exec-wrapper)
# with the target interposer. Build it natively, Release.
host_build=$root/build/cross-host
echo "=== host launcher for the emulated tests ($(elapsed)) ==="
cmake -S . -B "$host_build" -DCMAKE_BUILD_TYPE=Release -DVX_BUILD_TESTS=OFF -DVX_WITH_PNG=OFF >/dev/null
cmake --build "$host_build" --target vx3260-emu -j"$jobs"
host_launcher=$host_build/emulator/vx3260-emu
[ -x "$host_launcher" ] || { echo "ci-cross: host launcher $host_launcher was not built" >&2; exit 1; }

# The board's packages from the aarch64 build: made, of the right
# architecture, holding ARM64 programs, clean for lintian (any error or
# warning fails), each program's libraries among its package's dependencies;
# the packaged tool runs under qemu in the board's root; libxmlt-dev builds C
# and C++ programs for the board through its pkg-config file, which run
# under qemu.
arm64_packages() (
    set -e
    local build=$1 pkgs=$1/packages tmp name deb lib=usr/lib/aarch64-linux-gnu
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    rm -rf "$pkgs"
    (cd "$build" && cpack -G DEB >/dev/null)
    for name in vx3260-signage vx3260-emu libxmlt-dev vx3260; do
        deb=$(ls "$pkgs/${name}"_*_arm64.deb)
        [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ]
        lintian --fail-on error,warning --info "$deb"
        dpkg-deb -x "$deb" "$tmp/root"
        echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
    done
    file -L "$tmp/root/usr/bin/vx3260-signage" "$tmp/root/usr/bin/vx3260-emu" \
        "$tmp/root/$lib/vx3260-emu/libvx3260emu.so" "$tmp/root/usr/bin/vx3260" | tee "$tmp/file.txt"
    [ "$(grep -c 'ARM aarch64' "$tmp/file.txt")" -eq 4 ]
    [ -z "$(find "$tmp/root/$lib" -maxdepth 1 -name '*.so*')" ]
    [ -f "$tmp/root/usr/lib/systemd/system/vx3260-signage.service" ]
    [ -f "$tmp/root/etc/vx3260-signage/slide_show_signage.xml" ]
    [ -f "$tmp/root/usr/share/man/man1/vx3260-signage.1.gz" ]
    [ -f "$tmp/root/usr/share/man/man1/vx3260-emu.1.gz" ]
    # The tool's package: the player's unit, its playlist and the
    # controllers file as conffiles.
    deb=$(ls "$pkgs"/vx3260_*_arm64.deb)
    [ -f "$tmp/root/usr/lib/systemd/system/vx3260-player.service" ]
    [ -f "$tmp/root/usr/share/man/man1/vx3260.1.gz" ]
    dpkg-deb -I "$deb" conffiles >"$tmp/conffiles"
    grep -qx /etc/vx3260/playlist.xml "$tmp/conffiles"
    grep -qx /etc/vx3260/controllers "$tmp/conffiles"
    [ -f "$tmp/root/etc/vx3260/playlist.xml" ]
    # Every library a packaged program needs is a dependency of its package,
    # by the shlibs lines of the root's packages.
    local elf soname key dep_pkg pkg_deps
    for deb in "$pkgs"/*_arm64.deb; do
        rm -rf "$tmp/one"
        dpkg-deb -x "$deb" "$tmp/one"
        pkg_deps=$(dpkg-deb -f "$deb" Depends)
        while IFS= read -r -d '' elf; do
            [ "$(head -c 4 "$elf" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
            aarch64-linux-gnu-readelf --dynamic --wide "$elf" >"$tmp/dynamic"
            for soname in $(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' "$tmp/dynamic"); do
                key=$(sed -E 's/^(.+)\.so\.(.+)$/\1 \2/' <<<"$soname")
                dep_pkg=$(awk -v k="$key" 'index($0, k " ") == 1 { print $3; exit }' "$arm64_shlibs")
                [ -n "$dep_pkg" ] || { echo "$elf needs $soname: no package of the root has it" >&2; return 1; }
                # Package names hold '+' and '.': compared as words, not patterns.
                tr ',|' '\n\n' <<<"$pkg_deps" | sed 's/^ *//; s/[ (].*//' >"$tmp/depends"
                grep -qxF "$dep_pkg" "$tmp/depends" ||
                    { echo "$(basename "$deb"): $soname ($dep_pkg) is not in Depends: $pkg_deps" >&2; return 1; }
            done
        done < <(find "$tmp/one" -type f -print0)
    done
    # The tool on the board: a JPEG (an encoder of the host's) fitted into
    # the panel's preview, a valid PNG of the panel's size.
    gcc -std=c11 -O2 -o "$tmp/make_bmp" packaging/tests/make_bmp.c
    "$tmp/make_bmp" 800 450 3 "$tmp/bars.bmp"
    cjpeg -quality 90 -outfile "$tmp/bars.jpg" "$tmp/bars.bmp"
    qemu-aarch64 -L "$arm64_root_dir" "$tmp/root/usr/bin/vx3260" show --out "$tmp/preview.png" "$tmp/bars.jpg"
    pngcheck "$tmp/preview.png"
    file "$tmp/preview.png" >"$tmp/preview.txt"
    grep -q 'PNG image data, 1600 x 1200,' "$tmp/preview.txt"
    PKG_CONFIG_SYSROOT_DIR=$tmp/root PKG_CONFIG_LIBDIR=$tmp/root/$lib/pkgconfig \
        pkg-config --cflags --libs xmlt >"$tmp/flags"
    # shellcheck disable=SC2046
    aarch64-linux-gnu-gcc --sysroot="$arm64_root_dir" -std=c11 -Wall -Wextra -Werror -o "$tmp/consumer" \
        packaging/tests/xmlt_consumer.c $(cat "$tmp/flags")
    # shellcheck disable=SC2046
    aarch64-linux-gnu-g++ --sysroot="$arm64_root_dir" -std=c++20 -Wall -Wextra -Werror -o "$tmp/consumer-cxx" \
        packaging/tests/xmlt_consumer.cpp $(cat "$tmp/flags")
    for prog in consumer consumer-cxx; do
        consumer_out=$(qemu-aarch64 -L "$arm64_root_dir" "$tmp/$prog")
        grep -q '^<epd><mode levels="16">2</mode>' <<<"$consumer_out"
    done
    echo "arm64 packages: made, ARM64 programs inside, lintian clean, their libraries in Depends, the tool writes a preview, libxmlt-dev builds and runs C and C++ programs"
)

for arch in "${arches[@]}"; do
    triple=$arch-linux-gnu
    qemu=qemu-$arch
    build=$root/build/$arch
    t0=$(date +%s)
    echo
    # The target's C library: the board's root for aarch64, the cross
    # compiler's own for s390x.
    target_root=/usr/$triple
    sysroot_flags=()
    if [ "$arch" = aarch64 ]; then
        echo "=== aarch64: the board's root ($(elapsed)) ==="
        arm64_root "$arm64_root_dir"
        target_root=$arm64_root_dir
        sysroot_flags=(--sysroot="$arm64_root_dir")
    fi
    echo "=== $arch: toolchain and qemu check ($(elapsed)) ==="
    # Compile and run a small program: proves the cross compiler, the target
    # C library and qemu-user work together, and shows the byte order and
    # the signedness of char the suite runs with.
    probe_dir=$(mktemp -d)
    cat >"$probe_dir/probe.cpp" <<'EOF'
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
int main() {
    std::uint32_t v = 0x01020304;
    unsigned char b[4];
    std::memcpy(b, &v, sizeof b);
    std::string order = b[0] == 1 ? "big-endian" : "little-endian";
    std::printf("%s, char is %s\n", order.c_str(), static_cast<char>(-1) < 0 ? "signed" : "unsigned");
    return 0;
}
EOF
    "$triple-g++" "${sysroot_flags[@]}" -std=c++20 -O2 -o "$probe_dir/probe" "$probe_dir/probe.cpp"
    probe_out=$("$qemu" -L "$target_root" "$probe_dir/probe")
    rm -rf "$probe_dir"
    echo "$arch: $probe_out"
    case $arch:$probe_out in
        aarch64:little-endian*) ;;
        s390x:big-endian*) ;;
        *) echo "ci-cross: $arch probe reports the wrong byte order" >&2; exit 1 ;;
    esac

    echo "=== $arch: configure and build (Release) ($(elapsed)) ==="
    # Afresh: a cache of an earlier run must not keep another root.
    cmake --preset "$arch" --fresh "-DVX_HOST_EMU=$host_launcher" >/dev/null
    cmake --build --preset "$arch" -j"$jobs"

    for t in ${required[$arch]}; do
        # Captured first: grep -q on a pipe would stop reading at the first
        # match, kill ctest with SIGPIPE and fail the pipeline at random.
        listed=$(ctest --test-dir "$build" -N -R "${t//./\\.}")
        if ! grep -q "Test *#" <<<"$listed"; then
            echo "ci-cross: $arch: required test $t is not in the suite" >&2
            exit 1
        fi
    done
    # The end-to-end suite (the real program under the emulator) must be in
    # every run; its CMake leaves it out of a cross build without a host launcher.
    ne2e=$(ctest --test-dir "$build" -N -L e2e | sed -n 's/^Total Tests: //p')
    if [ "${ne2e:-0}" -eq 0 ]; then
        echo "ci-cross: $arch: no end-to-end test (label e2e) in the suite" >&2
        exit 1
    fi
    ntests=$(ctest --test-dir "$build" -N | sed -n 's/^Total Tests: //p')
    if [ "${ntests:-0}" -eq 0 ]; then
        echo "ci-cross: $arch: the suite holds no test" >&2
        exit 1
    fi

    echo "=== $arch: $ntests tests under $qemu ($(elapsed)) ==="
    log=$build/ci-cross-ctest.log
    set +e
    ctest --preset "$arch" -j"$jobs" --timeout 1800 2>&1 | tee "$log"
    rc=${PIPESTATUS[0]}
    set -e
    # "NN% tests passed, F tests failed out of T"
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n1 || true)
    if [ -n "$line" ]; then
        nfail=$(sed -E 's/.* ([0-9]+) tests? failed out of.*/\1/' <<<"$line")
        nall=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    else
        nfail=$ntests
        nall=$ntests
    fi
    npass=$((nall - nfail))
    total_pass=$((total_pass + npass))
    total_fail=$((total_fail + nfail))
    if [ "$rc" -ne 0 ] || [ "$nfail" -ne 0 ]; then
        failed_arches+=("$arch")
    fi
    summary+=("$arch: $npass passed, $nfail failed in $(( $(date +%s) - t0 ))s")

    if [ "$arch" = aarch64 ]; then
        echo "=== arm64 packages ($(elapsed)) ==="
        # Not as the condition of an if: there bash would ignore set -e in
        # the function, and only its last command would count.
        set +e
        arm64_packages "$build"
        pkg_rc=$?
        set -e
        if [ "$pkg_rc" -eq 0 ]; then
            summary+=("arm64 packages: 1 passed, 0 failed")
            total_pass=$((total_pass + 1))
        else
            summary+=("arm64 packages: 0 passed, 1 failed")
            total_fail=$((total_fail + 1))
            failed_arches+=("arm64-packages")
        fi
    fi
done

echo
echo "=== cross summary ($(elapsed)) ==="
for s in "${summary[@]}"; do echo "$s"; done
echo "cross: $total_pass passed, $total_fail failed"
if [ ${#failed_arches[@]} -ne 0 ]; then
    echo "ci-cross: failures on: ${failed_arches[*]}" >&2
    exit 1
fi
