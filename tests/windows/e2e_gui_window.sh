#!/usr/bin/env bash
# launcher.exe on Xvfb opens its 900 x 520 window (screenshots are kept in
# <build>/test-windows/windows_gui_window/), a second launcher brings it
# forward and exits 0 without a box, "Change…" opens the folder picker,
# choosing a game folder switches to "Play", which starts the game, and "x"
# closes the first with 0; the log is in launcher.log in the settings folder.
#   e2e_gui_window.sh <build folder>
# shellcheck source=tests/windows/e2e_windows.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_windows.sh" "$1"
case_output windows_gui_window
c_drive="$WINEPREFIX/drive_c"
use_xvfb
cd "$bin"

wine launcher.exe >"$out/launcher.log" 2>&1 &
first=$!
window="$(wait_for_window)" || { echo "launcher.exe opened no window"; cat "$out/launcher.log"; exit 1; }
size="$(window_size "$window")"
[ "$size" = "900x520" ] || { echo "the window is $size, not 900x520"; exit 1; }
# Give it a few frames, then photograph the screen.
sleep 3
import -window root "$out/launcher-wine.png"
read -r x y < <(window_position "$window")
# The painted window is not one flat colour (a backdrop, a logo, a panel).
spread="$(convert "$out/launcher-wine.png" -crop "900x520+$x+$y" -colorspace gray \
    -format '%[fx:standard_deviation]' info:)"
awk -v s="$spread" 'BEGIN { exit !(s > 0.05) }' || { echo "the window looks blank (spread $spread)"; exit 1; }

# A second launcher: the running window comes forward, no box, no window of
# its own, status 0.
wine launcher.exe >"$out/second.log" 2>&1 &
second=$!
status=0
wait_exit "$second" || status=$?
[ "$status" -eq 0 ] || { echo "the second launcher exited $status"; cat "$out/second.log"; exit 1; }
running_log="$(find "$c_drive/users" -path '*/AppData/Roaming/quorvel/config/launcher.log' -print -quit)"
grep -q "another start of the launcher: bringing the window forward" "$running_log" ||
    { echo "the running launcher did not hear the second start"; tail -n 5 "$running_log"; exit 1; }
! grep -q "already running" "$out/second.log" ||
    { echo "the second launcher showed its box though the running one answered"; exit 1; }
others="$(xdotool search --onlyvisible --name '^quorvel Launcher$' 2>/dev/null | grep -vx "$window" || true)"
[ -z "$others" ] || { echo "the second launcher showed a window of its own: $others"; exit 1; }
import -window root "$out/second-start-wine.png"

# "Change…" opens the folder picker; declining it changes nothing.
roaming="$(find "$c_drive/users" -mindepth 3 -maxdepth 3 -path '*/AppData/Roaming' -print -quit)"
settings="$roaming/quorvel/config/launcher.json"
rm -f "$settings"
xdotool mousemove $((x + 804)) $((y + 213)) click 1
picker="$(wait_for_named 'Choose install folder')" || { echo "no folder picker titled \"Choose install folder\""; exit 1; }
import -window root "$out/folder-picker-wine.png"
xdotool key Escape
wait_gone "$picker" || { echo "the folder picker did not close on Escape"; exit 1; }
[ ! -e "$settings" ] || { echo "a declined folder choice wrote the settings"; exit 1; }

# Choosing a folder that holds a game switches to "Play" and saves both
# paths; "Play" starts the game in its own folder with "IP=...".
game_unix="$c_drive/users/Public/Spiel über/system"
mkdir -p "$game_unix"
cp "$bin/windows_child.exe" "$game_unix/l2.exe"
xdotool mousemove $((x + 804)) $((y + 213)) click 1
picker="$(wait_for_named 'Choose install folder')" || { echo "the folder picker did not open again"; exit 1; }
# The picker opens with its file name field focused.
sleep 1
xdotool type --delay 30 'C:\users\Public\Spiel über'
xdotool key Return
wait_gone "$picker" || { echo "the folder picker did not take the typed folder"; exit 1; }
for tries in $(seq 40); do [ -s "$settings" ] && break; sleep 0.25; done
python3 - "$settings" <<'PY' || exit 1
import json, sys
settings = json.load(open(sys.argv[1], encoding="utf-8"))
want = {"install_dir": "C:\\users\\Public\\Spiel \u00fcber",
        "game_exe": "C:\\users\\Public\\Spiel \u00fcber\\system\\l2.exe"}
if settings != want:
    sys.exit(f"settings after the folder choice: {settings}, expected {want}")
PY
sleep 1
import -window root "$out/launcher-play-wine.png"
play="$(python3 "$repo/tests/support/e2e_find_button.py" "$out/launcher-play-wine.png" "900x520+$x+$y")" ||
    { echo "no Play button after choosing the game folder"; exit 1; }
read -r px py pw ph <<<"$play"
xdotool mousemove $((px + pw / 2)) $((py + ph / 2)) click 1
for tries in $(seq 120); do [ -s "$game_unix/started.txt" ] && break; sleep 0.25; done
[ -s "$game_unix/started.txt" ] || { echo "Play started no game"; exit 1; }
expected="$(printf '%s\n' 'C:\users\Public\Spiel über\system' 'C:\users\Public\Spiel über\system\l2.exe' \
    "IP=$(cache_value GAME_SERVER_ADDRESS)" end)"
if [ "$(tail -n +2 "$game_unix/started.txt")" != "$expected" ]; then
    echo "the game was started as:"; cat "$game_unix/started.txt"
    echo "expected (working folder, arguments):"; echo "$expected"
    exit 1
fi

# The close glyph at the right end of the title strip ends the first.
# Under Wine without a window manager, a click right after another
# program's window appeared may only give the launcher the focus back,
# so the click is repeated until the launcher is gone.
for tries in $(seq 5); do
    kill -0 "$first" 2>/dev/null || break
    xdotool mousemove $((x + 868)) $((y + 19)) click 1
    sleep 1
done
status=0
wait_exit "$first" || status=$?
[ "$status" -eq 0 ] || { echo "the launcher exited $status after its close button"; exit 1; }

# launcher.exe has no console: its log is in launcher.log beside the
# settings, the start line naming the version and the settings folder,
# without colour codes.
log_file="$roaming/quorvel/config/launcher.log"
cp "$log_file" "$out/launcher-file-wine.log" 2>/dev/null || { echo "no $log_file"; exit 1; }
version="$(cache_value CMAKE_PROJECT_VERSION)"
grep -qF "info  launcher::app: quorvel Launcher $version started, settings in C:\\users\\" "$log_file" ||
    { echo "launcher.log lacks the start line:"; cat "$log_file"; exit 1; }
! grep -q $'\e\[' "$log_file" || { echo "colour codes in launcher.log"; exit 1; }
