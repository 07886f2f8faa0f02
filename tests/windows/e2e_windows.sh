# shellcheck shell=bash
# What the Windows end-to-end cases and their CTest fixtures share (source
# it with the Windows build folder as $1): where a run keeps its state, and
# the X helpers of the window cases.
#
# Everything lives under <build>/test-windows/:
#   wine/, wine-gui/   the two Wine prefixes (prefix/ and home/ each): one
#                      for the console programs, without a display, and one
#                      for the window cases, whose desktop process starts on
#                      the Xvfb below (Wine picks its display driver when that
#                      process starts, so one prefix cannot serve both at once);
#   server/            the client archive (stage/, www/client.7z), the test
#                      root (ca/), the server's certificate (certs/) and the
#                      nginx serving www/ (nginx/, its port in port);
#   xvfb/              the X server of the window cases (display, pid);
#   small-disk/        the 1 MiB tmpfs of the free-space cases;
#   <case>/            each case's logs and screenshots.
# WINEPREFIX, HOME and the other Wine variables come from the tests'
# ENVIRONMENT (tests/windows/CMakeLists.txt).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
win_build="$(cd "${1:?the Windows build folder}" && pwd)"
bin="$win_build/bin"
runs="$win_build/test-windows"
server="$runs/server"
xvfb_state="$runs/xvfb"

# shellcheck source=tests/support/e2e_fixtures.sh
source "$repo/tests/support/e2e_fixtures.sh"

# A value from the Windows build's CMake cache.
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$win_build/CMakeCache.txt"; }

# case_output <case>: a fresh $out for the case's logs and screenshots.
case_output() {
    out="$runs/$1"
    rm -rf "$out"
    mkdir -p "$out"
}

# The port the server fixture's nginx listens on.
server_port() {
    [ -s "$server/port" ] || { echo "no server from the windows_server fixture in $server" >&2; return 1; }
    cat "$server/port"
}

# Points DISPLAY at the Xvfb fixture's server and starts the prefix's Wine
# afresh, so that its desktop process starts on that display.
use_xvfb() {
    [ -s "$xvfb_state/display" ] || { echo "no X server from the windows_xvfb fixture in $xvfb_state"; return 1; }
    DISPLAY=":$(cat "$xvfb_state/display")"
    export DISPLAY
    wineserver -k 2>/dev/null || true
    wineserver -w
}

# Waits for a top-level window named "quorvel Launcher" other than $1 and
# prints its id.
wait_for_window() {
    local except="${1:-}" id tries
    for tries in $(seq 240); do
        for id in $(xdotool search --name '^quorvel Launcher$' 2>/dev/null); do
            [ "$id" = "$except" ] || { echo "$id"; return 0; }
        done
        sleep 0.25
    done
    return 1
}
# Waits for a window with exactly the name $1 and prints its id.
wait_for_named() {
    local id tries
    for tries in $(seq 120); do
        id="$(xdotool search --name "^$1\$" 2>/dev/null | head -n 1)"
        [ -z "$id" ] || { echo "$id"; return 0; }
        sleep 0.25
    done
    return 1
}
# Waits until the window $1 no longer exists.
wait_gone() {
    local tries
    for tries in $(seq 120); do
        xdotool getwindowname "$1" >/dev/null 2>&1 || return 0
        sleep 0.25
    done
    return 1
}
window_size() { xdotool getwindowgeometry "$1" | sed -n 's/^ *Geometry: //p'; }
window_position() { xdotool getwindowgeometry "$1" | sed -n 's/^ *Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p'; }
# Waits for a background process to end and returns its exit status.
wait_exit() {
    local pid="$1" tries
    for tries in $(seq 120); do
        kill -0 "$pid" 2>/dev/null || { wait "$pid"; return $?; }
        sleep 0.25
    done
    return 124
}

# windows_path <path>: the path as Windows programs under Wine name it. winepath
# itself runs under Wine, and on a loaded machine it now and then prints a
# failure to start in place of the path: tried up to three times, and only a
# drive path is an answer.
windows_path() {
    local tries answer
    for tries in 1 2 3; do
        answer="$(winepath -w "$1" 2>>"$out/winepath.log")"
        case "$answer" in [A-Za-z]:\\*) printf '%s\n' "$answer"; return 0 ;; esac
        echo "winepath -w $1 answered: $answer" >>"$out/winepath.log"
        sleep 1
    done
    return 1
}
