#!/usr/bin/env bash
# After windows_gui_install, a new client on the server: the launcher.exe in
# the game folder asks at start, in the background, whether the archive
# changed, shows "Update available: {size}" on its message line (the log says
# what it shows, the screenshot <build>/test-windows/windows_gui_update/
# update-notice-wine.png shows it) with the main action beside it. A click on
# that main action, "Update", fetches only the packed parts that changed:
# the game folder then holds the new archive's files byte for byte, and the
# main action is "Play" again (update-done-wine.png), and a launcher started
# afterwards finds the installed archive on the server. The server's archive
# is put back at the end.
#   e2e_gui_update.sh <build folder>
# shellcheck source=tests/windows/e2e_windows.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_windows.sh" "$1"
case_output windows_gui_update
c_drive="$WINEPREFIX/drive_c"
roaming="$(find "$c_drive/users" -mindepth 3 -maxdepth 3 -path '*/AppData/Roaming' -print -quit)"
profile="${roaming%/AppData/Roaming}"
game="$profile/quorvel"
log="$roaming/quorvel/config/launcher.log"
[ -f "$game/launcher.exe" ] && [ -s "$game/.launcher-record" ] && [ -s "$server/www/client.7z" ] ||
    { echo "no install with its record from windows_gui_install in $game"; exit 1; }
use_xvfb

# The new version: one data file changed, one added; the old archive comes
# back with its own date (nginx's ETag), whatever happens here.
new="$out/stage"
cp -a "$server/stage" "$new"
head -c 250000 /dev/urandom >"$new/data/Über 🎮/карта.dat"
printf 'patch 2\n' >"$new/data/patch.dat"
(cd "$new" && 7zz a -t7z -mx=5 "$out/client-new.7z" system data readme.txt >/dev/null)
cp -p "$server/www/client.7z" "$out/client-old.7z"
restore() {
    cp -p "$out/client-old.7z" "$server/www/client.7z.old" && mv -f "$server/www/client.7z.old" "$server/www/client.7z"
}
trap restore EXIT
cp "$out/client-new.7z" "$server/www/client.7z.new"
chmod a+r "$server/www/client.7z.new"
mv -f "$server/www/client.7z.new" "$server/www/client.7z"

logged_before="$(wc -l <"$log" 2>/dev/null || echo 0)"
(cd "$game" && exec wine launcher.exe) >"$out/update-launcher.log" 2>&1 &
pid=$!
window="$(wait_for_window)" || { echo "launcher.exe in the game folder opened no window"; exit 1; }

# What the screen shows, as its log line says it.
new_lines() { tail -n "+$((logged_before + 1))" "$log" 2>/dev/null; }
for tries in $(seq 120); do
    new_lines | grep -q 'the main action updates: ' && break
    sleep 0.25
done
notice="$(new_lines | sed -n 's/.*the main action updates: //p' | head -n 1 | tr -d '\r')"
[ -n "$notice" ] || { echo "no update notice; the launcher's log:"; new_lines; exit 1; }
fetch="$(new_lines | sed -n 's/.*a new archive of [0-9]* bytes, \([0-9]*\) of them to fetch.*/\1/p' | head -n 1)"
[ -n "$fetch" ] || { echo "the check logged no download size"; new_lines; exit 1; }
# The size as the screen's other byte figures have it.
expected="$(python3 - "$fetch" <<'PY'
import sys
n = int(sys.argv[1])
units = ["B", "KB", "MB", "GB", "TB"]
if n < 1024:
    print(f"Update available: {n} B")
else:
    value, unit = float(n), 0
    while value >= 1024 and unit < len(units) - 1:
        value /= 1024
        unit += 1
    print(f"Update available: {value:.1f} {units[unit]}")
PY
)"
[ "$notice" = "$expected" ] || { echo "the screen shows \"$notice\", not \"$expected\""; exit 1; }
archive_size="$(stat -c %s "$out/client-new.7z")"
[ "$fetch" -gt 0 ] && [ "$fetch" -le "$archive_size" ] ||
    { echo "an update of $fetch bytes from an archive of $archive_size"; exit 1; }
echo "the screen shows \"$notice\" ($fetch of the archive's $archive_size bytes)"

# The window is centred once it has mapped.
sleep 2
read -r x y < <(window_position "$window")
import -window root "$out/update-notice-wine.png"
convert "$out/update-notice-wine.png" -crop "900x520+$x+$y" +repage "$out/update-notice-window.png"
main="$(python3 "$repo/tests/support/e2e_find_button.py" "$out/update-notice-wine.png" "900x520+$x+$y")" ||
    { echo "no main action"; exit 1; }
read -r bx by bw bh <<<"$main"
# The message line under the buttons holds text now (it is empty at a start
# without news).
spread="$(convert "$out/update-notice-wine.png" -crop "400x20+$((x + 250))+$((by + bh + 6))" -colorspace gray \
    -format '%[fx:standard_deviation]' info:)"
awk -v s="$spread" 'BEGIN { exit !(s > 0.02) }' || { echo "the message line looks empty (spread $spread)"; exit 1; }

# --- Update ----------------------------------------------------------------------
mkdir -p "$out/new-tree"
(cd "$out/new-tree" && 7zz x -bd "$out/client-new.7z" >/dev/null) || { echo "7zz cannot unpack the new archive"; exit 1; }
# The label of the main action, away from the pointer (a hovered button is lighter).
# label_crop <screenshot> <button top> <crop>
label_crop() { convert "$1" -crop "$((bw - 20))x$((bh - 12))+$((bx + 10))+$(($2 + 6))" +repage "$3"; }
label_crop "$out/update-notice-wine.png" "$by" "$out/update-label.png"
echo "clicking Update at $((bx + bw / 2)),$((by + bh / 2))"
xdotool mousemove $((bx + bw / 2)) $((by + bh / 2)) click 1
sleep 0.5
xdotool mousemove $((x + 20)) $((y + 300))
ended_job() { new_lines | grep -qE 'repair complete|repair failed|install failed|installing the whole client'; }
for tries in $(seq 480); do
    ended_job && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
done
new_lines | grep -q 'repair complete' || { echo "the update did not complete; the launcher's log:"; new_lines; exit 1; }
# In place, from the parts alone: not a whole install, and fewer bytes
# fetched than the archive holds (the changed file packs to most of it).
new_lines | grep -q 'updating to a newer archive: ' || { echo "the job did not update in place"; new_lines; exit 1; }
! new_lines | grep -q 'installing the whole client' || { echo "the update fetched the whole client"; new_lines; exit 1; }
fetched="$(new_lines | sed -n 's/.*fetched \([0-9]*\) bytes of the archive.*/\1/p' | tail -n 1 | tr -d '\r')"
[ -n "$fetched" ] && [ "$fetched" -gt 0 ] && [ "$fetched" -lt "$archive_size" ] ||
    { echo "the update fetched \"$fetched\" bytes of an archive of $archive_size"; new_lines; exit 1; }
# The intact install asks for no more than the notice announced.
[ "$fetched" -le "$fetch" ] || { echo "the update fetched $fetched bytes, the notice said $fetch"; exit 1; }
echo "the update fetched $fetched of the archive's $archive_size bytes"
while IFS= read -r -d '' file; do
    cmp -s "$out/new-tree/$file" "$game/$file" || { echo "$file differs from the new archive's after the update"; exit 1; }
done < <(cd "$out/new-tree" && find . -type f -print0)
files="$(cd "$out/new-tree" && find . -type f | wc -l)"
echo "the $files files of the new archive are in $game byte for byte"

# The screen comes back to "Play": the main action of the same size in the
# same column (the finished job's status row above it moves it down), its
# label no longer "Update".
back=""
for tries in $(seq 40); do
    import -window root "$out/update-done-wine.png"
    if now="$(python3 "$repo/tests/support/e2e_find_button.py" "$out/update-done-wine.png" "900x520+$x+$y")" &&
        read -r nx ny nw nh <<<"$now" && [ "$nx $nw $nh" = "$bx $bw $bh" ]; then
        label_crop "$out/update-done-wine.png" "$ny" "$out/done-label.png"
        changed="$(compare -metric AE -fuzz 10% "$out/update-label.png" "$out/done-label.png" null: 2>&1 || true)"
        [ "${changed%% *}" -gt 100 ] 2>/dev/null && { back=yes; break; }
    fi
    sleep 0.5
done
[ -n "$back" ] || { echo "the main action is not \"Play\" again after the update (now: ${now:-none})"; exit 1; }

for tries in $(seq 5); do
    kill -0 "$pid" 2>/dev/null || break
    xdotool mousemove $((x + 868)) $((y + 19)) click 1
    sleep 1
done
status=0
wait_exit "$pid" || status=$?
[ "$status" -eq 0 ] || { echo "the launcher exited $status after its close button"; exit 1; }

# The record now names the new archive: started again, the launcher finds
# the archive on the server is the installed one, and offers no update.
logged_before="$(wc -l <"$log")"
(cd "$game" && exec wine launcher.exe) >"$out/again-launcher.log" 2>&1 &
pid=$!
window="$(wait_for_window)" || { echo "launcher.exe opened no window after the update"; exit 1; }
for tries in $(seq 120); do
    new_lines | grep -q 'update check of ' && break
    sleep 0.25
done
new_lines | grep -q 'update check of .*: the archive is the installed one' ||
    { echo "after the update the check does not find the installed archive; the launcher's log:"; new_lines; exit 1; }
! new_lines | grep -q 'the main action updates: ' || { echo "an update is offered again"; new_lines; exit 1; }
sleep 1
read -r x y < <(window_position "$window")
for tries in $(seq 5); do
    kill -0 "$pid" 2>/dev/null || break
    xdotool mousemove $((x + 868)) $((y + 19)) click 1
    sleep 1
done
status=0
wait_exit "$pid" || status=$?
[ "$status" -eq 0 ] || { echo "the launcher started again exited $status after its close button"; exit 1; }
