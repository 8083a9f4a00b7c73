#!/usr/bin/env bash
# Cross builds for the ARM64 board (aarch64) and a big-endian host (s390x),
# Release, with the whole unit suite and the end-to-end suite run under
# qemu-user. A toolchain or qemu that does not work fails the run.
#
# Usage: scripts/ci-cross.sh [ARCH...]      (default: aarch64 s390x)
# Environment: VX_JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib/deps.sh
export DEBIAN_FRONTEND=noninteractive

arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(aarch64 s390x)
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
required[s390x]+=" $picture_required"

# The host launcher's build configures the whole project: every host library.
packages=("${VX_BUILD_PACKAGES[@]}" qemu-user file dpkg-dev lintian)
for arch in "${arches[@]}"; do
    case $arch in
        aarch64 | s390x) packages+=("g++-$arch-linux-gnu") ;;
        *) echo "ci-cross: unknown architecture '$arch' (aarch64, s390x)" >&2; exit 2 ;;
    esac
done
vx_need_packages "${packages[@]}"

start=$(date +%s)
elapsed() { echo $(( $(date +%s) - start ))s; }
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
# warning fails); libxmlt-dev builds C and C++ programs for the board
# through its pkg-config file, which run under qemu.
arm64_packages() (
    set -e
    local build=$1 pkgs=$1/packages tmp name deb lib=usr/lib/aarch64-linux-gnu
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' EXIT
    rm -rf "$pkgs"
    (cd "$build" && cpack -G DEB >/dev/null)
    for name in vx3260-signage vx3260-emu libxmlt-dev; do
        deb=$(ls "$pkgs/${name}"_*_arm64.deb)
        [ "$(dpkg-deb -f "$deb" Architecture)" = arm64 ]
        lintian --fail-on error,warning --info "$deb"
        dpkg-deb -x "$deb" "$tmp/root"
        echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
    done
    file -L "$tmp/root/usr/bin/vx3260-signage" "$tmp/root/usr/bin/vx3260-emu" \
        "$tmp/root/$lib/vx3260-emu/libvx3260emu.so" | tee "$tmp/file.txt"
    [ "$(grep -c 'ARM aarch64' "$tmp/file.txt")" -eq 3 ]
    [ -z "$(find "$tmp/root/$lib" -maxdepth 1 -name '*.so*')" ]
    [ -f "$tmp/root/usr/lib/systemd/system/vx3260-signage.service" ]
    [ -f "$tmp/root/etc/vx3260-signage/slide_show_signage.xml" ]
    [ -f "$tmp/root/usr/share/man/man1/vx3260-signage.1.gz" ]
    [ -f "$tmp/root/usr/share/man/man1/vx3260-emu.1.gz" ]
    PKG_CONFIG_SYSROOT_DIR=$tmp/root PKG_CONFIG_LIBDIR=$tmp/root/$lib/pkgconfig \
        pkg-config --cflags --libs xmlt >"$tmp/flags"
    # shellcheck disable=SC2046
    aarch64-linux-gnu-gcc -std=c11 -Wall -Wextra -Werror -o "$tmp/consumer" \
        packaging/tests/xmlt_consumer.c $(cat "$tmp/flags")
    # shellcheck disable=SC2046
    aarch64-linux-gnu-g++ -std=c++20 -Wall -Wextra -Werror -o "$tmp/consumer-cxx" \
        packaging/tests/xmlt_consumer.cpp $(cat "$tmp/flags")
    for prog in consumer consumer-cxx; do
        consumer_out=$(qemu-aarch64 -L /usr/aarch64-linux-gnu "$tmp/$prog")
        grep -q '^<epd><mode levels="16">2</mode>' <<<"$consumer_out"
    done
    echo "arm64 packages: made, ARM64 programs inside, lintian clean, libxmlt-dev builds and runs C and C++ programs"
)

for arch in "${arches[@]}"; do
    triple=$arch-linux-gnu
    qemu=qemu-$arch
    build=$root/build/$arch
    t0=$(date +%s)
    echo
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
    "$triple-g++" -std=c++20 -O2 -o "$probe_dir/probe" "$probe_dir/probe.cpp"
    probe_out=$("$qemu" -L "/usr/$triple" "$probe_dir/probe")
    rm -rf "$probe_dir"
    echo "$arch: $probe_out"
    case $arch:$probe_out in
        aarch64:little-endian*) ;;
        s390x:big-endian*) ;;
        *) echo "ci-cross: $arch probe reports the wrong byte order" >&2; exit 1 ;;
    esac

    echo "=== $arch: configure and build (Release) ($(elapsed)) ==="
    cmake --preset "$arch" "-DVX_HOST_EMU=$host_launcher" >/dev/null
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
