#!/usr/bin/env bash
# The player's systemd unit passes `systemd-analyze verify` without a single
# complaint (a bad value is only a warning there, so any output fails), run
# against a stand-in vx3260 since the real one is not installed here; and it
# keeps every sandboxing line of the signage unit.
# Usage: verify_unit.sh SOURCE_DIR
set -euo pipefail
src=$1
unit=$src/packaging/vx3260-player.service
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/vx3260"
chmod +x "$tmp/bin/vx3260"
sed "s|@VX_BINDIR@|$tmp/bin|g" "$unit" >"$tmp/vx3260-player.service"

status=0
out=$(systemd-analyze verify --man=no "$tmp/vx3260-player.service" 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
    echo "systemd-analyze verify (status $status):"
    echo "$out"
    exit 1
fi

unit_text=$(cat "$unit")
for key in ProtectSystem ProtectHome NoNewPrivileges PrivateTmp; do
    line=$(grep "^$key=" "$src/packaging/vx3260-signage.service" || true)
    if [ -n "$line" ] && ! grep -qxF "$line" <<<"$unit_text"; then
        echo "vx3260-player.service lacks the signage unit's '$line'"
        exit 1
    fi
done
echo "vx3260-player.service: verified"
