#!/usr/bin/env bash
# A launcher.exe built for the loopback server (the windows_loopback_build
# fixture) installs from a downloads folder with a click on "Install", moves
# itself into the game folder and leaves "quorvel Launcher.lnk" in the Start
# menu and on the desktop, both leading to it.
#   e2e_gui_install.sh <build folder>
# shellcheck source=tests/windows/e2e_windows.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_windows.sh" "$1"
case_output windows_gui_install
c_drive="$WINEPREFIX/drive_c"
variant="$win_build/loopback"
[ -s "$server/www/client.7z" ] && [ -s "$server/ca/ca.pem" ] && [ -s "$xvfb_state/display" ] ||
    { echo "no archive, test root or display from the fixtures"; exit 1; }
port="$(server_port)"
# The loopback launcher is the one built for this run's server.
built_for="$(sed -n 's/^CLIENT_ARCHIVE_URL:STRING=//p' "$variant/CMakeCache.txt" 2>/dev/null || true)"
[ "$built_for" = "https://127.0.0.1:$port/client.7z" ] && [ -s "$variant/bin/launcher.exe" ] ||
    { echo "no loopback launcher.exe for port $port (built for \"$built_for\")"; exit 1; }
use_xvfb

# A fresh player: no settings, the launcher alone in a downloads folder.
roaming="$(find "$c_drive/users" -mindepth 3 -maxdepth 3 -path '*/AppData/Roaming' -print -quit)"
profile="${roaming%/AppData/Roaming}"
user="${profile##*/}"
rm -f "$roaming/quorvel/config/launcher.json"
downloads="$c_drive/users/Public/Downloads"
mkdir -p "$downloads"
cp "$variant/bin/launcher.exe" "$downloads/launcher.exe"
(cd "$downloads" && exec wine launcher.exe) >"$out/install-launcher.log" 2>&1 &
pid=$!
window="$(wait_for_window)" || { echo "the loopback launcher.exe opened no window"; exit 1; }
sleep 2
read -r x y < <(window_position "$window")
import -window root "$out/install-start-wine.png"
install="$(python3 "$repo/tests/support/e2e_find_button.py" "$out/install-start-wine.png" "900x520+$x+$y")" ||
    { echo "no Install button"; exit 1; }
read -r bx by bw bh <<<"$install"
xdotool mousemove $((bx + bw / 2)) $((by + bh / 2)) click 1

game="$profile/quorvel"
for tries in $(seq 240); do
    [ -f "$game/system/l2.exe" ] && [ -f "$game/launcher.exe" ] && break
    sleep 0.5
done
[ -f "$game/launcher.exe" ] || { echo "no install with the launcher beside the game in $game"; exit 1; }
import -window root "$out/install-done-wine.png"

# Both shortcuts start the moved launcher in the game folder: its path
# is in the link as the target (the code-page copy Wine keeps, ASCII
# here) and as the working folder (UTF-16).
for link in "$roaming/Microsoft/Windows/Start Menu/Programs/quorvel Launcher.lnk" \
    "$profile/Desktop/quorvel Launcher.lnk"; do
    for tries in $(seq 40); do [ -s "$link" ] && break; sleep 0.25; done
    python3 - "$link" "C:\\users\\$user\\quorvel" <<'PY' || exit 1
import sys
link, folder = sys.argv[1], sys.argv[2]
try:
    data = open(link, "rb").read()
except OSError as e:
    sys.exit(f"no shortcut: {e}")
target = folder + "\\launcher.exe"
if not data.startswith(b"\x4c\x00\x00\x00"):
    sys.exit(f"{link} is no shell link")
if target.encode("ascii") not in data and target.encode("utf-16-le") not in data:
    sys.exit(f"{link} does not lead to {target}")
if folder.encode("utf-16-le") not in data:
    sys.exit(f"{link} does not start in {folder}")
PY
done

for tries in $(seq 5); do
    kill -0 "$pid" 2>/dev/null || break
    xdotool mousemove $((x + 868)) $((y + 19)) click 1
    sleep 1
done
status=0
wait_exit "$pid" || status=$?
[ "$status" -eq 0 ] || { echo "the loopback launcher exited $status after its close button"; exit 1; }
