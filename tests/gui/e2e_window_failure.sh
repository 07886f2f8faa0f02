#!/usr/bin/env bash
# The launcher where its window cannot be made, on a real X server whose
# OpenGL is held at 2.1 (MESA_GL_VERSION_OVERRIDE), as a virtual machine or a
# basic display driver offers it:   e2e_window_failure.sh <launcher>
# - with xmessage on PATH: the reason, what to try and where the log is, in
#   xmessage's box under the launcher's name; "OK" (Return) closes it; the
#   launcher then exits 1 with "Error: ..." on standard error;
# - with no dialog program on PATH: the same text on standard error, status 1.
# The launcher's own box needs OpenGL 3 as well and cannot open either.
set -uo pipefail
launcher="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" NO_COLOR=1
export MESA_GL_VERSION_OVERRIDE=2.1
log_file="$XDG_CONFIG_HOME/quorvel/config/launcher.log"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# --- The desktop's box ------------------------------------------------------------
mkdir -p "$work/bin"
ln -s "$(command -v xmessage)" "$work/bin/xmessage"
PATH="$work/bin" "$launcher" >"$work/out" 2>"$work/err" &
pid=$!
box=""
for _ in $(seq 100); do
    # Mapped only: the launcher's own attempts leave unmapped windows of
    # that name for a moment.
    box="$(xdotool search --onlyvisible --name '^quorvel Launcher$' 2>/dev/null | head -n1)"
    [ -n "$box" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$box" ]; then
    fail "no box titled \"quorvel Launcher\" appeared: $(cat "$work/err")"
else
    # What the box says: xmessage's own arguments, as the launcher gave them
    # (its lines broken to fit; read here with the breaks as spaces).
    box_pid="$(pgrep -P "$pid" -x xmessage | head -n1)"
    if [ -n "$box_pid" ] && [ -r "/proc/$box_pid/cmdline" ]; then
        tr '\n' ' ' <"/proc/$box_pid/cmdline" | tr '\0' '\n' >"$work/box-args"
    fi
    for text in "The launcher's window could not be opened: cannot create the window: " \
        "Update the graphics driver" "The log is in $log_file"; do
        grep -qF -- "$text" "$work/box-args" 2>/dev/null || fail "the box lacks \"$text\": $(cat "$work/box-args" 2>&1)"
    done
    [ -n "${SCREENSHOT:-}" ] && import -window root "$SCREENSHOT"
    # The launcher waits for the box.
    sleep 0.3
    kill -0 "$pid" 2>/dev/null || fail "the launcher ended before its box was closed"
    for _ in $(seq 10); do
        timeout 10 xdotool windowfocus --sync "$box" >/dev/null 2>&1
        xdotool key Return
        sleep 0.3
        kill -0 "$pid" 2>/dev/null || break
    done
fi
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
    fail "the launcher did not end after its box was closed"
    kill "$pid"
fi
wait "$pid"
status=$?
[ "$status" = 1 ] || fail "status $status after the box, wanted 1"
grep -qF "Error: cannot create the window: " "$work/err" || fail "standard error lacks \"Error: \": $(cat "$work/err")"
grep -qF "error launcher::app: the window could not be shown: cannot create the window: " "$log_file" ||
    fail "launcher.log lacks the reason: $(cat "$log_file" 2>&1)"

# --- No dialog program at all -------------------------------------------------------
mkdir -p "$work/empty"
timeout_program="$(command -v timeout)"
PATH="$work/empty" "$timeout_program" 60 "$launcher" >"$work/out" 2>"$work/err"
status=$?
[ "$status" = 1 ] || fail "status $status without a dialog program, wanted 1"
for text in "Error: cannot create the window: " "The launcher's window could not be opened: " \
    "Update the graphics driver" "The log is in $log_file"; do
    grep -qF -- "$text" "$work/err" || fail "standard error lacks \"$text\": $(cat "$work/err")"
done

((failures == 0)) && echo "PASS"
exit $((failures > 0))
