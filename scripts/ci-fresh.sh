#!/usr/bin/env bash
# CI: the README's first command on a fresh machine. A pristine Debian 12
# root (mmdebstrap, minbase with git and ca-certificates) gets this machine's
# apt sources, apt proxy settings and resolv.conf; the committed project is
# cloned into it (git clone of this checkout: only committed files) and
# scripts/demo.sh runs there as root in a chroot, as a newcomer runs it. The
# run passes when the demo ends well, prints where the pictures are, and
# every file it names is there.
#
# The root's tarball is kept in $VX_CI_CACHE (default /var/cache/vx-ci) and
# made again when older than a week; the .deb files the demo's apt-get
# downloads are kept there too, and emptied with each new root. /proc, /sys
# and /dev are bind-mounted into the root and unmounted whatever happens; the
# root is deleted afterwards unless VX_KEEP_ROOT=1.
#
#   scripts/ci-fresh.sh            (as root)
# Exit status: 0 the demo worked, 1 it did not (or the root could not be
# made), 2 usage.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
. scripts/lib/deps.sh
export DEBIAN_FRONTEND=noninteractive

if [ $# -gt 0 ]; then
    case "$1" in
    -h | --help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "ci-fresh: no arguments expected (see --help)" >&2; exit 2 ;;
    esac
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "ci-fresh: needs root (mmdebstrap, mount, chroot)" >&2
    exit 1
fi
vx_need_packages "${VX_PACKAGES_FRESH[@]}"

start=$(date +%s)
elapsed() { echo $(( $(date +%s) - start ))s; }
suite=bookworm
cache=${VX_CI_CACHE:-/var/cache/vx-ci}/fresh
tarball=$cache/$suite-minbase.tar
debs=$cache/apt-archives
max_age_minutes=$((7 * 24 * 60))
mkdir -p "$cache" "$debs/partial"

# One run at a time on a machine: they share the tarball and the .deb files.
exec 9>"$cache/lock"
flock 9

new=""     # the tarball being made
work=""    # the run's folder, the root in it
rootfs=""
mounted=() # bind mounts in the root, in the order made

# The mounts under the root.
mounts_below() {
    local mnt rest
    while read -r _ mnt rest; do
        mnt=$(printf '%b' "$mnt") # /proc/self/mounts escapes blanks as \040
        case "$mnt" in "$rootfs"/*) echo "$mnt" ;; esac
    done </proc/self/mounts
}
# The processes running in the root (apt's dpkg runs in a session of its
# own, so stopping the run's process group may leave it there).
processes_in_root() {
    local p r
    for p in /proc/[0-9]*; do
        r=$(readlink "$p/root" 2>/dev/null) || continue
        case "$r" in "$rootfs" | "$rootfs"/*) echo "${p#/proc/}" ;; esac
    done
}
stop_processes_in_root() { # TERM, up to 5 s to end, then KILL
    local signal pids
    for signal in TERM KILL; do
        mapfile -t pids < <(processes_in_root)
        [ ${#pids[@]} -gt 0 ] || return 0
        kill -s "$signal" "${pids[@]}" 2>/dev/null
        for _ in 1 2 3 4 5 6 7 8 9 10; do
            [ -n "$(processes_in_root)" ] || return 0
            sleep 0.5
        done
    done
}
cleanup() {
    local rc=$? i left
    set +e
    [ -z "$new" ] || rm -f "$new"
    [ -z "$rootfs" ] || stop_processes_in_root
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount -R "${mounted[$i]}" 2>/dev/null || umount -R -l "${mounted[$i]}"
    done
    if [ -n "$work" ]; then
        left=$(mounts_below)
        if [ -n "$left" ]; then
            # Never delete through a mount: the root stays for a look by hand.
            echo "ci-fresh: still mounted, $work left in place:" >&2
            echo "$left" >&2
            [ $rc -ne 0 ] || rc=1
        elif [ "${VX_KEEP_ROOT:-0}" = 1 ]; then
            echo "root kept in $rootfs"
        else
            rm -rf --one-file-system "$work"
        fi
    fi
    exit $rc
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

echo "=== the pristine root ($(elapsed)) ==="
stale=$(find "$tarball" -maxdepth 0 -mmin +"$max_age_minutes" 2>/dev/null || true)
if [ ! -s "$tarball" ] || [ -n "$stale" ]; then
    echo "making $tarball with mmdebstrap"
    # mmdebstrap picks the format from the name: the new file ends in .tar.
    new=$cache/.new-$suite-minbase.tar
    rm -f "$new"
    if ! mmdebstrap --quiet --variant=minbase --include=git,ca-certificates "$suite" "$new"; then
        echo "ci-fresh: mmdebstrap could not make the $suite root" >&2
        exit 1
    fi
    sync "$new"
    mv -f "$new" "$tarball"
    new=""
    sync "$cache"
    # The old root's packages are not the new one's.
    rm -rf "$debs"
    mkdir -p "$debs/partial"
else
    echo "cached $tarball ($(date -r "$tarball" -u '+%Y-%m-%d %H:%M UTC'))"
fi

work=$(mktemp -d /var/tmp/vx-ci-fresh.XXXXXX)
rootfs=$work/root
mkdir -p "$rootfs"
tar -x --numeric-owner -f "$tarball" -C "$rootfs"

# This machine's way to Debian's archive: its apt sources (instead of the
# root's own), its proxy settings, its resolver.
rm -f "$rootfs/etc/apt/sources.list" "$rootfs"/etc/apt/sources.list.d/*
if [ -f /etc/apt/sources.list ]; then
    cp /etc/apt/sources.list "$rootfs/etc/apt/sources.list"
fi
for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    if [ -f "$f" ]; then cp "$f" "$rootfs/etc/apt/sources.list.d/"; fi
done
for f in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
    if [ -f "$f" ] && grep -qi 'proxy' "$f"; then
        cp "$f" "$rootfs$f"
    fi
done
if [ -d /etc/apt/keyrings ]; then
    mkdir -p "$rootfs/etc/apt/keyrings"
    cp -a /etc/apt/keyrings/. "$rootfs/etc/apt/keyrings/"
fi
rm -f "$rootfs/etc/resolv.conf"
cp -L /etc/resolv.conf "$rootfs/etc/resolv.conf"

bind() { # bind SOURCE TARGET: recursive, and unmounts there never reach SOURCE
    mkdir -p "$2"
    mount --rbind "$1" "$2"
    mounted+=("$2")
    mount --make-rslave "$2"
}
bind /proc "$rootfs/proc"
bind /sys "$rootfs/sys"
bind /dev "$rootfs/dev"
bind "$debs" "$rootfs/var/cache/apt/archives"

# The project as a newcomer gets it: a clone, committed files only.
project=/root/vx3260-signage
git clone --quiet --depth 1 "file://$src" "$rootfs$project"
echo "cloned $(git -C "$rootfs$project" rev-parse --short HEAD) into $project"

echo "=== scripts/demo.sh in the pristine root ($(elapsed)) ==="
log=$work/demo.log
# A login's clean environment, and this machine's web proxy if it has one.
environment=(HOME=/root LANG=C.UTF-8 TERM=dumb PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    if [ -n "${!v:-}" ]; then environment+=("$v=${!v}"); fi
done
# Shown as it goes (sed -u: line by line), and kept for the checks below.
set +e
chroot "$rootfs" /usr/bin/env -i "${environment[@]}" \
    /bin/bash -c "cd $project && scripts/demo.sh" 2>&1 | tee "$log" | sed -u 's/^/   | /'
statuses=("${PIPESTATUS[@]}")
set -e
rc=${statuses[0]}
[ "${statuses[1]}${statuses[2]}" = 00 ] || { echo "ci-fresh: could not keep the demo's output" >&2; exit 1; }
if [ "$rc" -ne 0 ]; then
    echo "ci-fresh: FAILED: scripts/demo.sh ended with status $rc" >&2
    exit 1
fi

echo "=== the pictures it names ($(elapsed)) ==="
# Every absolute path on the demo's closing lines ("What: PATH, PATH" with
# {a,b} for several folders) must be a file with something in it.
summary=$(sed -n '/^All frames side by side: /p' "$log")
[ -n "$summary" ] || { echo "ci-fresh: FAILED: the demo did not say where the pictures are" >&2; exit 1; }
paths=()
while IFS= read -r line; do
    case "$line" in *:*/*) ;; *) continue ;; esac
    read -ra words <<<"${line#*:}"
    for word in "${words[@]}"; do
        word=${word%,}
        case "$word" in /*) ;; *) continue ;; esac
        case "$word" in
        *'{'*'}'*)
            prefix=${word%%\{*}
            rest=${word#*\{}
            IFS=, read -ra alternatives <<<"${rest%%\}*}"
            for a in "${alternatives[@]}"; do paths+=("$prefix$a${rest#*\}}"); done
            ;;
        *) paths+=("$word") ;;
        esac
    done
done < <(sed -n '/^The program.s output: /,$p' "$log")
bad=0
for p in "${paths[@]}"; do
    if [ -s "$rootfs$p" ]; then
        echo "ok   $p"
    else
        echo "FAIL $p: not there or empty"
        bad=1
    fi
done
# The five pictures of the show, each a PNG.
for n in 1 2 3 4 5; do
    png=$(sed -n 's|^Panel pictures (PNG and PGM): *\(/[^ ]*\)/frame-0001.png .*|\1|p' "$log")/frame-000$n.png
    magic=$(od -An -tx1 -N8 "$rootfs$png" 2>/dev/null | tr -d ' \n' || true)
    if [ "$magic" = 89504e470d0a1a0a ]; then
        echo "ok   $png (PNG)"
    else
        echo "FAIL $png: not a PNG picture"
        bad=1
    fi
done
if [ ${#paths[@]} -lt 8 ] || [ $bad -ne 0 ]; then
    echo "ci-fresh: FAILED: ${#paths[@]} paths named, some missing" >&2
    exit 1
fi
echo "=== fresh machine: the demo worked ($(elapsed)) ==="
