#!/usr/bin/env bash
# Runs a command on a private Xvfb server: e2e_xvfb.sh <command> [args...]
#
# Xvfb chooses a free display number itself (-displayfd), so that parallel
# test runs on one machine never share or steal a display. The server goes
# away with this script. Screen: 1280 x 1024 at 24 bits (32-bit visuals for
# transparent windows come with it).
set -euo pipefail

# A font cache that is missing or stale makes the first program that asks
# for fonts (openbox, Wine) rebuild it on its own for many seconds, during
# which it answers no events. Bring it up to date first (quick when it is).
if command -v fc-cache >/dev/null; then fc-cache >/dev/null 2>&1 || true; fi

fifo_dir="$(mktemp -d)"
trap 'rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/display"

Xvfb -displayfd 3 -screen 0 "${XVFB_SCREEN:-1280x1024x24}" -nolisten tcp -noreset \
    3>"$fifo_dir/display" 2>"$fifo_dir/xvfb.log" &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; rm -rf "$fifo_dir"' EXIT

if ! read -r -t 30 display <"$fifo_dir/display"; then
    echo "Xvfb did not start:" >&2
    cat "$fifo_dir/xvfb.log" >&2
    exit 1
fi
export DISPLAY=":$display"
"$@"
