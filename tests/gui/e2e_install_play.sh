#!/usr/bin/env bash
# The whole launcher, end to end, as a player meets it: run on a private Xvfb
# (tests/gui/e2e_xvfb.sh) and driven by xdotool.
#
#   e2e_install_play.sh <source dir> <build dir> <build type>
#
# A launcher built for this run downloads a 7-Zip-made client archive from a
# loopback nginx over HTTPS (a test root made by openssl is the only root it
# trusts). The player clicks "Install", waits for "Play", clicks it; then the
# installed files, the settings file, the launcher moved beside the game, its
# desktop entry and the started game (a stand-in `wine` records how it was
# started) are checked. Then a second launcher must show the already-running
# box and end with status 0, the title strip must move the window, and "×"
# must end the launcher with status 0. Then a new client on the server: the
# launcher started again shows "Update available: {size}" and its main
# action updates the install to the new archive's files.
#
# Screenshots of each step are kept in <build dir>/e2e-screenshots/.
set -euo pipefail

source_dir="$(cd "$1" && pwd)"
build_dir="$(cd "$2" && pwd)"
build_type="${3:-RelWithDebInfo}"
here="$source_dir/tests/gui"
source "$here/../support/e2e_fixtures.sh"

# --- The launcher under test: built with the loopback URL and the test root --
# Kept between runs in the build folder, so that only a changed port or source
# file costs a rebuild.
variant="$build_dir/e2e-launcher"
mkdir -p "$variant"
e2e_make_ca "$variant/ca"
port="$(cat "$variant/port" 2>/dev/null || true)"
if [ -z "$port" ] || ! e2e_port_is_free "$port"; then
    port="$(e2e_free_port)"
    echo "$port" >"$variant/port"
fi
url="https://127.0.0.1:$port/client.7z"
echo "== building the launcher for $url"
cmake -S "$source_dir" -B "$variant/build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
    -DCLIENT_ARCHIVE_URL="$url" -DCA_BUNDLE="$variant/ca/ca.pem" -DLAUNCHER_TESTS=OFF >"$variant/configure.log" ||
    { cat "$variant/configure.log"; exit 1; }
cmake --build "$variant/build" --target launcher >"$variant/build.log" || { tail -50 "$variant/build.log"; exit 1; }
launcher_bin="$variant/build/bin/launcher"

# --- The world around it ------------------------------------------------------
work="$(mktemp -d)"
chmod 755 "$work"
shots="$build_dir/e2e-screenshots"
rm -rf "$shots"
mkdir -p "$shots"
launcher_pid=""
cleanup() {
    [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null || true
    e2e_stop_nginx "$work/nginx"
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    import -window root "$shots/failure.png" 2>/dev/null || true
    echo "--- launcher output:" >&2
    cat "$work/launcher.log" >&2 2>/dev/null || true
    exit 1
}

# waits up to <seconds> for a command to succeed
wait_for() {
    local seconds="$1"
    shift
    local end=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.2
    done
}

# The stand-in game: a "Windows program" (it starts with MZ) that nothing runs
# but the stand-in wine, which records its arguments and working folder.
printf 'MZ stand-in for the game client\n' >"$work/l2.exe"
mkdir -p "$work/www" "$work/bin"
e2e_make_client "$work/www/client.7z" "$work/l2.exe"
cat >"$work/bin/wine" <<'EOF'
#!/bin/sh
{
    printf 'cwd=%s\n' "$PWD"
    for argument in "$@"; do printf 'arg=%s\n' "$argument"; done
} >"$E2E_WINE_RECORD.part"
mv "$E2E_WINE_RECORD.part" "$E2E_WINE_RECORD"
EOF
chmod +x "$work/bin/wine"

e2e_make_server_cert "$variant/ca" "$work/certs"
# At 50 KB/s the 300 KB download lasts about 6 s: long enough to be seen on
# screen even when screenshots are slow on a loaded machine.
e2e_start_nginx "$work/nginx" "$port" "$work/www" "$work/certs" 50k || fail "nginx did not start"

# A fresh player: own home, the launcher alone in a downloads folder.
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_DATA_HOME="$HOME/.local/share"
export PATH="$work/bin:$PATH"
export E2E_WINE_RECORD="$work/wine-record"
# NO_COLOR stays unset: output into files must come without colour codes anyway.
unset NO_COLOR
mkdir -p "$HOME" "$work/downloads"
cp "$launcher_bin" "$work/downloads/launcher"
# The player chooses Documents, which holds a file of theirs: the game goes
# into a folder of its own there. The stand-in picker answers with it.
mkdir -p "$HOME/Documents"
printf 'a letter\n' >"$HOME/Documents/letter.odt"
printf '#!/bin/sh\nprintf "%%s\\n" "%s"\n' "$HOME/Documents" >"$work/bin/zenity"
chmod +x "$work/bin/zenity"
install_dir="$HOME/Documents/quorvel"
settings="$XDG_CONFIG_HOME/quorvel/config/launcher.json"
log_file="$XDG_CONFIG_HOME/quorvel/config/launcher.log"

(cd "$work/downloads" && exec ./launcher) >"$work/launcher.log" 2>&1 &
launcher_pid=$!

window=""
find_window() { window="$(xdotool search --onlyvisible --name '^quorvel Launcher$' 2>/dev/null | head -n1)"; [ -n "$window" ]; }
wait_for 30 find_window || fail "no window titled \"quorvel Launcher\""
eval "$(xdotool getwindowgeometry --shell "$window")"  # X Y WIDTH HEIGHT
[ "$WIDTH" = 900 ] && [ "$HEIGHT" = 520 ] || fail "window is ${WIDTH}x${HEIGHT}, not 900x520"
timeout 10 xdotool windowfocus --sync "$window" || true
geometry() { echo "${WIDTH}x${HEIGHT}+${X}+${Y}"; }

# The primary (amber) button on screen: sets BX BY BW BH.
button=""
find_primary() {
    import -window root "$work/shot.png" 2>/dev/null || return 1
    button="$(python3 "$here/../support/e2e_find_button.py" "$work/shot.png" "$(geometry)")" || return 1
    read -r BX BY BW BH <<<"$button"
}
click_at() {
    xdotool mousemove "$1" "$2"
    sleep 0.3
    xdotool click 1
}

# --- The folder choice: Tab to "Install", Shift-Tab to "Change…", Enter ---------
sleep 1
wait_for 20 find_primary || fail "no \"Install\" button on screen"
xdotool key Tab
sleep 0.3
xdotool keydown Shift_L
sleep 0.2
xdotool key Tab
sleep 0.2
xdotool keyup Shift_L
sleep 0.3
xdotool key Return
chosen() { [ -f "$settings" ] && grep -qF "\"install_dir\": \"$install_dir\"" "$settings"; }
wait_for 20 chosen || fail "the chosen folder did not become $install_dir: $(cat "$settings" 2>&1)"
grep -q '"game_exe": null' "$settings" || fail "a game was named before the install: $(cat "$settings")"
[ ! -e "$install_dir" ] || fail "the game's folder was made before Install"

# --- Install ------------------------------------------------------------------
sleep 1
wait_for 20 find_primary || fail "no \"Install\" button on screen"
cp "$work/shot.png" "$shots/1-start.png"
centre_x=$((X + WIDTH / 2))
((BX + BW / 2 > centre_x - 20 && BX + BW / 2 < centre_x + 20)) || fail "the only primary button is not centred: $button"
echo "== clicking Install at $((BX + BW / 2)),$((BY + BH / 2))"
click_at $((BX + BW / 2)) $((BY + BH / 2))
# While it downloads (about 6 s at this rate) the screen is busy: "Cancel",
# which is not a primary button.
busy_shown() { ! find_primary && [ -s "$work/shot.png" ]; }
rm -f "$work/shot.png"
wait_for 3 busy_shown || fail "a primary button is still shown during the install: $button"
cp "$work/shot.png" "$shots/2-installing.png"
! grep -q l2.exe "$settings" || fail "the settings named the game before the install finished"

installed() { [ -f "$install_dir/system/l2.exe" ] && [ -f "$settings" ] && grep -q l2.exe "$settings"; }
wait_for 120 installed || fail "no completed install: no $install_dir/system/l2.exe or no settings naming it"

# "Play" sits left of the centre, beside "Reinstall".
play_shown() { find_primary && ((BX + BW / 2 < centre_x - 40)); }
wait_for 30 play_shown || fail "no \"Play\" button after the install"
cp "$work/shot.png" "$shots/3-installed.png"

# The installed files, byte for byte, and nothing left of the download.
cmp "$work/l2.exe" "$install_dir/system/l2.exe" || fail "installed l2.exe differs from the archive's"
[ -f "$install_dir/system/l2.ini" ] && [ -f "$install_dir/data/maps/world.dat" ] && [ -f "$install_dir/readme.txt" ] ||
    fail "the client's other files are missing"
[ ! -e "$install_dir/.launcher-cache" ] || fail ".launcher-cache was left behind"

# The settings file names the install folder and the game.
python3 - "$settings" "$install_dir" <<'EOF' || fail "settings file content is wrong: $(cat "$settings")"
import json, sys
with open(sys.argv[1]) as f:
    text = f.read()
data = json.loads(text)
assert list(data) == ["install_dir", "game_exe"], list(data)
assert data["install_dir"] == sys.argv[2], data
assert data["game_exe"] == sys.argv[2] + "/system/l2.exe", data
EOF

# The launcher moved itself beside the game (same file system: a move).
[ -x "$install_dir/launcher" ] || fail "the launcher is not in the install folder"
[ ! -e "$work/downloads/launcher" ] || fail "the downloaded launcher is still in the downloads folder"
cmp -s "$launcher_bin" "$install_dir/launcher" || fail "the relocated launcher is not the launcher"
grep -q "launcher moved to $install_dir/launcher" "$work/launcher.log" || fail "no log line about the move"
# The same lines in the log file in the settings folder, without colour codes.
for line in "info  launcher::app: quorvel Launcher " \
    "info  launcher::install: install complete" "info  launcher::app: launcher moved to $install_dir/launcher"; do
    grep -qF -- "$line" "$log_file" || fail "launcher.log lacks \"$line\": $(cat "$log_file")"
done
! grep -q $'\e\[' "$log_file" "$work/launcher.log" || fail "colour codes in the launcher's log output to files"

# The menu leads to the moved launcher: a desktop entry in the player's
# applications folder, started in the game folder, with the launcher's icon.
applications="$XDG_DATA_HOME/applications"
entry="$applications/quorvel-launcher.desktop"
[ -f "$entry" ] || fail "no desktop entry at $entry"
for line in "Name=quorvel Launcher" "Exec=\"$install_dir/launcher\"" "Path=$install_dir" \
    "Icon=$applications/quorvel-launcher.png"; do
    grep -qxF "$line" "$entry" || fail "the desktop entry has no line $line: $(cat "$entry")"
done
cmp -s "$source_dir/assets/icon.png" "$applications/quorvel-launcher.png" || fail "the entry's icon is not the launcher's"

# --- Play -----------------------------------------------------------------------
echo "== clicking Play at $((BX + BW / 2)),$((BY + BH / 2))"
click_at $((BX + BW / 2)) $((BY + BH / 2))
wait_for 20 test -s "$E2E_WINE_RECORD" || fail "the game was not started"
expected="cwd=$install_dir/system
arg=$install_dir/system/l2.exe
arg=IP=198.51.100.20"
[ "$(cat "$E2E_WINE_RECORD")" = "$expected" ] ||
    fail "the game was started wrongly: $(cat "$E2E_WINE_RECORD"), wanted $expected"
kill -0 "$launcher_pid" || fail "the launcher ended after starting the game"

# --- A second launcher: the running window comes forward, no box ---------------
"$install_dir/launcher" >"$work/second.out" 2>"$work/second.err" &
second_pid=$!
second_ended() { ! kill -0 "$second_pid" 2>/dev/null; }
wait_for 10 second_ended || fail "the second launcher did not end"
second_status=0
wait "$second_pid" || second_status=$?
[ "$second_status" = 0 ] || fail "the second launcher ended with status $second_status"
grep -qF "another start of the launcher: bringing the window forward" "$log_file" ||
    fail "the running launcher did not hear the second start: $(tail -n 5 "$log_file")"
! grep -qF "already running" "$work/second.err" ||
    fail "the second launcher showed its box though the running one answered: $(cat "$work/second.err")"
others="$(xdotool search --onlyvisible --name '^quorvel Launcher$' 2>/dev/null | grep -vx "$window" | head -n1 || true)"
[ -z "$others" ] || fail "a second window showed: $others"
kill -0 "$launcher_pid" || fail "the first launcher ended when the second one started"

# --- The title strip moves the window; "×" closes it --------------------------
x0=$X y0=$Y
xdotool mousemove $((X + 300)) $((Y + 15))
sleep 0.2
xdotool mousedown 1
for step in 1 2 3 4 5 6; do
    sleep 0.05
    xdotool mousemove $((X + 300 + 10 * step)) $((Y + 15 + 5 * step))
done
sleep 0.3
xdotool mouseup 1
sleep 0.3
eval "$(xdotool getwindowgeometry --shell "$window")"
((X == x0 + 60 && Y == y0 + 30)) || fail "dragging the title strip moved the window to $X,$Y from $x0,$y0"

# "×" is the rightmost title button, 12 in from the right edge.
click_at $((X + WIDTH - 22)) $((Y + 19))
ended() { ! kill -0 "$launcher_pid" 2>/dev/null; }
wait_for 20 ended || fail "\"×\" did not end the launcher"
status=0
wait "$launcher_pid" || status=$?
launcher_pid=""
[ "$status" = 0 ] || fail "the launcher ended with status $status after \"×\""
[ -e "$XDG_CONFIG_HOME/quorvel/config/launcher.lock" ] || fail "the lock file is gone"

# --- A new client on the server: the notice at start, and the update -----------
e2e_make_client "$work/www/client.7z.new" "$work/l2.exe" 200000
mv -f "$work/www/client.7z.new" "$work/www/client.7z"
mkdir -p "$work/new-tree"
(cd "$work/new-tree" && 7zz x -bd "$work/www/client.7z" >/dev/null) || fail "7zz cannot unpack the new archive"
logged_before="$(wc -l <"$log_file")"
(cd "$install_dir" && exec ./launcher) >"$work/update.log" 2>&1 &
launcher_pid=$!
window=""
wait_for 30 find_window || fail "the moved launcher opened no window"
sleep 0.5
eval "$(xdotool getwindowgeometry --shell "$window")"
new_lines() { tail -n "+$((logged_before + 1))" "$log_file"; }
noticed() { new_lines | grep -q "the main action updates: "; }
wait_for 30 noticed || fail "no update notice: $(new_lines)"
notice="$(new_lines | sed -n 's/.*the main action updates: //p' | head -n 1)"
fetch="$(new_lines | sed -n 's/.*a new archive of [0-9]* bytes, \([0-9]*\) of them to fetch.*/\1/p' | head -n 1)"
[ -n "$fetch" ] && [ "$fetch" -gt 0 ] || fail "the check logged no download size: $(new_lines)"
case "$notice" in "Update available: "*" KB" | "Update available: "*" MB") ;;
    *) fail "the notice reads \"$notice\"" ;; esac
sleep 1
# The main action is "Update", left of the centre beside "Play".
wait_for 20 play_shown || fail "no main action beside the notice"
cp "$work/shot.png" "$shots/5-update-available.png"
echo "== \"$notice\" ($fetch bytes to fetch); clicking Update at $((BX + BW / 2)),$((BY + BH / 2))"
rm -f "$E2E_WINE_RECORD"
click_at $((BX + BW / 2)) $((BY + BH / 2))
updated() { new_lines | grep -qE "(repair|install) complete"; }
wait_for 120 updated || fail "the update did not complete: $(new_lines)"
[ ! -e "$E2E_WINE_RECORD" ] || fail "the main action started the game instead of updating"
while IFS= read -r -d '' file; do
    cmp -s "$work/new-tree/$file" "$install_dir/$file" || fail "$file differs from the new archive's after the update"
done < <(cd "$work/new-tree" && find . -type f -print0)
wait_for 30 play_shown || fail "no \"Play\" after the update"
cp "$work/shot.png" "$shots/6-updated.png"
click_at $((X + WIDTH - 22)) $((Y + 19))
wait_for 20 ended || fail "\"×\" did not end the updated launcher"
status=0
wait "$launcher_pid" || status=$?
launcher_pid=""
[ "$status" = 0 ] || fail "the updated launcher ended with status $status"

echo "PASS: installed, played, refused a second copy, moved and closed, noticed the new client and updated; screenshots in $shots"
