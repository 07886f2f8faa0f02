#!/usr/bin/env bash
# The launcher's exit statuses where no window can be made (no X display):
#   e2e_no_display.sh <launcher>
# - the lock is free: status 1 and "Error: <why>" on standard error;
# - another launcher holds the lock: status 0 and the already-running text on
#   standard error (the box itself cannot be shown), no error.
set -uo pipefail
launcher="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" NO_COLOR=1
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$XDG_CONFIG_HOME/quorvel/config"
lock="$XDG_CONFIG_HOME/quorvel/config/launcher.lock"
failures=0
check() {  # <case> <wanted status> <wanted text> <unwanted text>
    local name="$1" want_status="$2" want_text="$3" unwanted="$4"
    if [ "$status" != "$want_status" ]; then
        echo "FAIL $name: status $status, wanted $want_status" >&2
        failures=$((failures + 1))
    fi
    if ! grep -qF -- "$want_text" "$work/err"; then
        echo "FAIL $name: standard error lacks \"$want_text\": $(cat "$work/err")" >&2
        failures=$((failures + 1))
    fi
    if [ -n "$unwanted" ] && grep -qF -- "$unwanted" "$work/err"; then
        echo "FAIL $name: standard error has \"$unwanted\"" >&2
        failures=$((failures + 1))
    fi
}

"$launcher" >"$work/out" 2>"$work/err"
status=$?
check "no display" 1 "Error: cannot start the window system: " "already running"

flock --nonblock "$lock" "$launcher" >"$work/out" 2>"$work/err"
status=$?
# flock runs the launcher while holding the lock itself: the launcher must
# see another holder. (Its own lock is on a separate open file.)
check "already running" 0 "The launcher is already running — check your taskbar." "Error:"

[ -e "$lock" ] || { echo "FAIL: the lock file is gone" >&2; failures=$((failures + 1)); }
((failures == 0)) && echo "PASS"
exit $((failures > 0))
