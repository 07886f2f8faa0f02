#!/usr/bin/env bash
# The launcher's exit statuses where no window can be made (no X display):
#   e2e_no_display.sh <launcher>
# - the lock is free: status 1 and "Error: <why>" on standard error;
# - another launcher holds the lock: status 0 and the already-running text on
#   standard error (the box itself cannot be shown), no error.
# The first writes its start and its failure to launcher.log in the settings
# folder; the refused one leaves that file alone.
set -uo pipefail
launcher="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
unset NO_COLOR
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$XDG_CONFIG_HOME/quorvel/config"
lock="$XDG_CONFIG_HOME/quorvel/config/launcher.lock"
log_file="$XDG_CONFIG_HOME/quorvel/config/launcher.log"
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
# No box can show without a display: what it would say goes to standard error.
check "no display, the box's text" 1 "The log is in $log_file" ""
log_has() {  # <text>
    grep -qF -- "$1" "$log_file" 2>/dev/null ||
        { echo "FAIL: launcher.log lacks \"$1\": $(cat "$log_file" 2>&1)" >&2; failures=$((failures + 1)); }
}
log_has "info  launcher::app: quorvel Launcher "
log_has "error launcher::app: the window could not be shown: cannot start the window system: "
# Files and pipes get no colour codes, NO_COLOR or not.
if grep -q $'\e\[' "$log_file" "$work/err"; then
    echo "FAIL: colour codes in launcher.log or in piped standard error" >&2; failures=$((failures + 1))
fi
cp "$log_file" "$work/log-before" 2>/dev/null

flock --nonblock "$lock" "$launcher" >"$work/out" 2>"$work/err"
status=$?
# flock runs the launcher while holding the lock itself: the launcher must
# see another holder. (Its own lock is on a separate open file.)
check "already running" 0 "The launcher is already running — check your taskbar." "Error:"
cmp -s "$log_file" "$work/log-before" ||
    { echo "FAIL: the refused launcher wrote into the running one's launcher.log" >&2; failures=$((failures + 1)); }

[ -e "$lock" ] || { echo "FAIL: the lock file is gone" >&2; failures=$((failures + 1)); }
((failures == 0)) && echo "PASS"
exit $((failures > 0))
