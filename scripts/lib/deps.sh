# Sourced by the scripts: makes sure the Debian packages a step needs are there.
# As root it installs what is missing; otherwise it prints the one line that does.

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

# What building and testing the project needs on Debian 12.
VX_BUILD_PACKAGES=(cmake make g++ pkg-config libgtest-dev libgmock-dev googletest libpng-dev sg3-utils)
# The picture pipeline's format libraries (src/picture).
VX_BUILD_PACKAGES+=(libjpeg62-turbo-dev libwebp-dev libtiff-dev libgif-dev libexif-dev libstb-dev)
# The player (src/player): systemd notification, the status page's server and
# JSON, and for its tests the zone database, systemd-analyze and a browser.
VX_BUILD_PACKAGES+=(libsystemd-dev libcpp-httplib-dev nlohmann-json3-dev tzdata systemd chromium)
# The player's remote source (src/remote): libcurl, and for its tests a real
# nginx and openssl (a private CA).
VX_BUILD_PACKAGES+=(libcurl4-openssl-dev nginx-light openssl)
# The vx3260 tool (src/cli): its command line.
VX_BUILD_PACKAGES+=(libcli11-dev)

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
