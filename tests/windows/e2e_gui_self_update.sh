#!/usr/bin/env bash
# The real launcher.exe (the one built for the loopback server, with the
# test release key) replaces itself under Wine. A release file signed with
# that key (by openssl here, not by our own signer) names a newer
# launcher.exe: a copy of the same program with three bytes after it, "new"
# (the one that runs marks itself "old"), so the bytes at the launcher's name
# tell which one is there.
#   - killed after each step of the swap (LAUNCHER_TEST_SWAP_STOP_AFTER:
#     the note, the rename aside, the move in, the start of the new one), the
#     next start of whichever copy is there opens the window, with the old or
#     the new launcher at launcher.exe; a new one that never confirmed is put
#     back and remembered as refused; nothing of the swap is left;
#   - a whole swap: the new launcher confirms once its window is up, the old
#     one is gone at the next start, and the swap's time is in the log;
#   - a new executable that ends at once without confirming (the stand-in
#     game) is put back by the old launcher, which starts itself again.
#   e2e_gui_self_update.sh <build folder>
# shellcheck source=tests/windows/e2e_windows.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_windows.sh" "$1"
case_output windows_gui_self_update
c_drive="$WINEPREFIX/drive_c"
variant="$win_build/loopback"
keys="$win_build/release-key"
www="$server/www"
[ -s "$keys/key.pem" ] && [ -s "$variant/bin/launcher.exe" ] && [ -s "$xvfb_state/display" ] ||
    { echo "no release key, loopback launcher.exe or display from the fixtures"; exit 1; }
port="$(server_port)"
built_for="$(sed -n 's/^LAUNCHER_RELEASE_URL:STRING=//p' "$variant/CMakeCache.txt" 2>/dev/null || true)"
[ "$built_for" = "https://127.0.0.1:$port/launcher-release.txt" ] ||
    { echo "the loopback launcher.exe asks $built_for, not this run's server"; exit 1; }
use_xvfb

roaming="$(find "$c_drive/users" -mindepth 3 -maxdepth 3 -path '*/AppData/Roaming' -print -quit)"
config="$roaming/quorvel/config"
folder="$c_drive/users/Public/selfupdate"
cleanup() {
    wineserver -k 2>/dev/null || true
    # The other window cases' launchers ask the same server.
    rm -f "$www/launcher-release.txt" "$www/launcher-new.exe"
}
trap cleanup EXIT

old_exe="$out/launcher-old.exe"
new_exe="$out/launcher-new.exe"
cp "$variant/bin/launcher.exe" "$old_exe" && printf 'old' >>"$old_exe"
cp "$variant/bin/launcher.exe" "$new_exe" && printf 'new' >>"$new_exe"

# publish <executable> <version>: the executable and the release file naming it.
publish() {
    cp "$1" "$www/launcher-new.exe"
    chmod a+r "$www/launcher-new.exe"
    local size sha
    size="$(stat -c %s "$1")"
    sha="$(sha256sum "$1" | cut -c1-64)"
    printf '{"launcher_release":1,"platforms":{"windows-x86_64":{"version":"%s","url":"https://127.0.0.1:%s/launcher-new.exe","size":%s,"sha256":"%s"}}}\n' \
        "$2" "$port" "$size" "$sha" >"$out/payload"
    openssl pkeyutl -sign -rawin -inkey "$keys/key.pem" -in "$out/payload" -out "$out/signature"
    { cat "$out/payload"; printf 'signature %s\n' "$(od -An -tx1 "$out/signature" | tr -d ' \n')"; } \
        >"$www/launcher-release.txt"
    chmod a+r "$www/launcher-release.txt"
}
withdraw() { rm -f "$www/launcher-release.txt"; }

# A player with the old launcher alone in its folder and no settings.
fresh() {
    wineserver -k 2>/dev/null || true
    wineserver -w
    rm -rf "$folder"
    mkdir -p "$folder"
    cp "$old_exe" "$folder/launcher.exe"
    rm -f "$config/launcher-release.json" "$config/launcher.json"
}
# start <file in the folder> [VAR=value...]: its pid.
start() {
    local program="$1"
    shift
    (cd "$folder" && exec env "$@" wine "$program") >>"$out/wine-$case.log" 2>&1 &
    echo $!
}
at_name() { tail -c 3 "$folder/launcher.exe" 2>/dev/null || echo none; }
listing() { (cd "$folder" && ls -A | grep -v '^started' | tr '\n' ' '); }
# The executable is among the release memory's refused launchers.
refused() {
    python3 - "$config/launcher-release.json" "$(sha256sum "$1" | cut -c1-64)" <<'PY'
import json, sys
try:
    refused = json.load(open(sys.argv[1])).get("refused", [])
except (OSError, ValueError):
    refused = []
sys.exit(0 if sys.argv[2] in refused else 1)
PY
}
# until <seconds> <command...>
until_true() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < end)) || return 1
        sleep 0.25
    done
}
note_gone() { [ ! -e "$folder/launcher.exe.swap" ]; }
swapped_new() { [ "$(at_name)" = new ] && note_gone; }
ended() { ! kill -0 "$1" 2>/dev/null; }
fail() {
    echo "FAIL ($case): $*"
    import -window root "$out/failure-$case.png" 2>/dev/null || true
    echo "folder: $(listing)"
    tail -n 30 "$config/launcher.log" 2>/dev/null || true
    exit 1
}

# --- Killed after each step ----------------------------------------------------
#      step    at launcher.exe after the next start, refused, the folder then
cases=("note    old no  launcher.exe launcher.exe.update "
       "aside   old no  launcher.exe launcher.exe.update "
       "moved   old yes launcher.exe "
       "started new no  launcher.exe ")
for row in "${cases[@]}"; do
    read -r case expected expect_refused left <<<"$row"
    left="$left "
    fresh
    publish "$new_exe" 9.0.0
    pid="$(start launcher.exe LAUNCHER_TEST_SWAP_STOP_AFTER="$case")"
    until_true 120 ended "$pid" || fail "the launcher did not end after the step"
    # The new launcher of the last step runs on and confirms.
    [ "$case" != started ] || until_true 120 swapped_new || fail "the new launcher did not confirm"
    wineserver -k 2>/dev/null || true
    wineserver -w
    withdraw

    # The next start: the launcher's name, or the copy beside it when the
    # kill came between the two renames.
    next=launcher.exe
    [ -e "$folder/launcher.exe" ] || next=launcher.exe.old
    pid="$(start "$next")"
    wait_for_window >/dev/null || fail "no window at the next start ($next)"
    wineserver -k 2>/dev/null || true
    wineserver -w
    [ "$(at_name)" = "$expected" ] || fail "launcher.exe is the $(at_name) launcher, not the $expected one"
    note_gone || fail "the swap's note is left"
    if [ "$expect_refused" = yes ]; then refused "$new_exe" || fail "the new launcher is not refused"; fi
    if [ "$expect_refused" = no ]; then ! refused "$new_exe" || fail "the new launcher is refused"; fi

    # Launchable, and it tidies what the swap left.
    pid="$(start launcher.exe)"
    wait_for_window >/dev/null || fail "no window from launcher.exe"
    wineserver -k 2>/dev/null || true
    wineserver -w
    [ "$(listing)" = "$left" ] || fail "the folder holds $(listing), not $left"
    echo "killed after \"$case\": the $expected launcher at launcher.exe, the folder holds $left"
done

# --- A whole swap ----------------------------------------------------------------
case=whole
fresh
publish "$new_exe" 9.0.0
pid="$(start launcher.exe)"
until_true 120 swapped_new || fail "the new launcher is not in place and confirmed"
until_true 60 ended "$pid" || fail "the old launcher did not end after the confirmation"
wait_for_window >/dev/null || fail "no window of the new launcher"
# The figures of the report: from the end of the download's check to the
# new launcher started, and to its confirmation.
grep -E "is downloaded and checked|swapped in and started to confirm|the new launcher is confirmed" \
    "$config/launcher.log" | tail -n 3
wineserver -k 2>/dev/null || true
wineserver -w
pid="$(start launcher.exe)"
wait_for_window >/dev/null || fail "no window from the new launcher.exe"
until_true 60 grep -q "is this launcher's own file" "$config/launcher.log" || fail "the new launcher checked nothing"
wineserver -k 2>/dev/null || true
wineserver -w
[ "$(listing)" = "launcher.exe " ] || fail "the folder holds $(listing) after the new launcher's next start"
echo "a whole swap: the new launcher confirmed, the old one removed at the next start"

# --- A new executable that ends at once ------------------------------------------
case=ends-at-once
fresh
publish "$bin/windows_child.exe" 9.0.1
pid="$(start launcher.exe)"
put_back() { [ "$(at_name)" = old ] && note_gone && refused "$bin/windows_child.exe"; }
until_true 180 put_back || fail "the executable that ended at once was not put back"
grep -q -- "--confirm-update" "$folder/started.txt" || fail "the new executable was not started to confirm"
wait_for_window >/dev/null || fail "the old launcher did not start again"
wineserver -k 2>/dev/null || true
echo "an executable that ended at once without confirming was put back and refused"
