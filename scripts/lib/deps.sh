# Sourced by the scripts: the Debian 12 packages each purpose needs, one list
# per purpose, and vx_need_packages, which makes sure they are there. As root
# it installs what is missing; otherwise it prints the one line that does.
#
# A script asks for the lists of what it does, e.g. the tests:
#   vx_need_packages "${VX_PACKAGES_BUILD[@]}" "${VX_PACKAGES_TEST[@]}"
# and keeps no list of its own: a new dependency goes here, in its list.

vx_need_packages() {
    local missing=()
    local p
    for p in "$@"; do
        [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = 'install ok installed' ] || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -eq 0 ]; then
        echo "Installing: ${missing[*]}" >&2
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq >/dev/null &&
            apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
            { echo "apt-get install failed for: ${missing[*]}" >&2; return 1; }
    else
        echo "Missing packages. Run: sudo apt-get install -y ${missing[*]}" >&2
        return 1
    fi
}

# ---- Building: configuring the whole project and building every program
# (no tests). The configuration looks for all of these, whatever is built.
# The compiler and the build tools.
VX_PACKAGES_BUILD=(cmake make g++ pkg-config)
# The picture pipeline's format libraries (src/picture); libpng also for the
# emulator's and the demo's PNG pictures.
VX_PACKAGES_BUILD+=(libpng-dev libjpeg62-turbo-dev libwebp-dev libtiff-dev libgif-dev libexif-dev libstb-dev)
# The player (src/player): systemd notification, the status page's server and
# its JSON.
VX_PACKAGES_BUILD+=(libsystemd-dev libcpp-httplib-dev nlohmann-json3-dev)
# The player's remote source (src/remote).
VX_PACKAGES_BUILD+=(libcurl4-openssl-dev)
# The vx3260 tool (src/cli): its command line.
VX_PACKAGES_BUILD+=(libcli11-dev)
# Web pages (src/web): base64 of the browser's screenshots from libcrypto.
VX_PACKAGES_BUILD+=(libssl-dev)

# ---- Testing, on top of building: GoogleTest, sg_raw for the end-to-end
# tests, the zone database, systemd-analyze and a browser for the player's
# tests, a real nginx and openssl (a private CA) for the remote source's.
VX_PACKAGES_TEST=(libgtest-dev libgmock-dev googletest sg3-utils tzdata systemd chromium
    nginx-light openssl)

# ---- The libFuzzer targets (clang with its runtime).
VX_PACKAGES_FUZZ=(clang libclang-rt-14-dev)

# ---- The allocators the XML library is tested under, package:library file.
VX_ALLOCATORS=(libjemalloc2:libjemalloc.so.2 libmimalloc2.0:libmimalloc.so.2
    libtcmalloc-minimal4:libtcmalloc_minimal.so.4)
VX_PACKAGES_ALLOCATORS=()
for vx_allocator in "${VX_ALLOCATORS[@]}"; do VX_PACKAGES_ALLOCATORS+=("${vx_allocator%%:*}"); done
unset vx_allocator

# ---- The Debian packages: building them (cpack, dpkg-architecture), checking
# them (lintian, debhelper, file, man) and installing them (their
# dependencies, systemd, the completion), and the consumers built against
# libxmlt-dev (gcc).
VX_PACKAGES_DEB=(gcc dpkg-dev file lsscsi systemd man-db lintian debhelper git bash-completion)

# ---- The benchmarks (the release preset, bench/): Google Benchmark and the
# XML libraries xmlt is compared with; bench/picture/compare.sh also times
# Pillow with hyperfine and GNU time.
VX_PACKAGES_BENCH=(libbenchmark-dev libpugixml-dev libxml2-dev libexpat1-dev libtinyxml2-dev
    librapidxml-dev python3-pil hyperfine time)

# ---- CI's compiler cache: a later run on the same machine compiles only what
# changed.
VX_PACKAGES_CI=(ccache)

# ---- The fresh-machine run of the demo: a pristine Debian root.
VX_PACKAGES_FRESH=(mmdebstrap git ca-certificates)

# What building and testing the project needs; the cross builds use it.
VX_BUILD_PACKAGES=("${VX_PACKAGES_BUILD[@]}" "${VX_PACKAGES_TEST[@]}")

# ---- Cross builds (scripts/ci-cross.sh) ----------------------------------------
# On the host: the emulator, the package tools, the maker of the arm64 root,
# and a JPEG encoder and PNG checker for the arm64 tool's check.
VX_CROSS_PACKAGES=(qemu-user file dpkg-dev lintian mmdebstrap libjpeg-turbo-progs pngcheck)
# The arm64 root the aarch64 build compiles and links against (CMAKE_SYSROOT)
# and its programs run in (qemu -L): the C and C++ runtimes and the target's
# -dev packages of every library the project links, as natively above.
VX_ARM64_SYSROOT_PACKAGES=(libc6-dev libstdc++-12-dev zlib1g-dev libpng-dev libjpeg62-turbo-dev
    libwebp-dev libtiff-dev libgif-dev libexif-dev libstb-dev libsystemd-dev libcpp-httplib-dev
    nlohmann-json3-dev libcurl4-openssl-dev libcli11-dev)
