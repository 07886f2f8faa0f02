#!/usr/bin/env bash
# launcher-cli verify against an install unpacked from an archive 7-Zip makes
# now, damaged the ways a game folder gets damaged, as a player or an operator
# would run it: the text, the JSON and the exit status.
set -u
cli="$1"
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

mkdir -p "$root/client/system" "$root/client/maps"
head -c 300000 "$cli" >"$root/client/system/l2.exe"
python3 -c "import sys; sys.stdout.write(''.join('line %d\n' % i for i in range(900000)))" >"$root/client/maps/world.dat"
printf 'hello\n' >"$root/client/readme.txt"
: >"$root/client/system/empty.ini"
(cd "$root/client" && 7zz a -m0=LZMA2:d=1m -mmt=4 "$root/client.7z" . >/dev/null)
game="$root/game"
"$cli" unpack --record "$root/client.7z" "$game" >/dev/null 2>&1
check "unpack --record" "0" "$?"

out="$("$cli" verify "$game")"; rc=$?
check "a clean install" "0|all 4 files hold (10.5 MB) in $game" "$rc|$out"
json="$("$cli" verify --json "$game")"; rc=$?
check "a clean install as JSON" "0|True|4|[]|[]" \
    "$rc|$(field "d['intact'], d['files'], d['missing'], d['damaged']" "$json")"

# A flipped byte, a deleted file, a file cut short; the player's own file is
# not the archive's business.
python3 - "$game/maps/world.dat" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(3000000); b = f.read(1); f.seek(3000000); f.write(bytes([b[0] ^ 1]))
PY
rm "$game/system/l2.exe"
printf 'hell' >"$game/readme.txt"
printf 'mine' >"$game/system/user.ini"
out="$("$cli" verify "$game")"; rc=$?
check "a damaged install exits 1" "1" "$rc"
check "the files that differ, in the archive's order" \
    "damaged: maps/world.dat (its CRC differs)|damaged: readme.txt (4 bytes, the archive's has 6)|missing: system/l2.exe" \
    "$(grep -E '^(missing|damaged): ' <<<"$out" | sort | paste -sd '|')"
grep -Eq "^3 of 4 files differ in $game; the archive holds them in [1-9][0-9]* parts? \(.* packed\); launcher-cli repair $game fetches only those$" <<<"$out" ||
    { echo "FAIL: the summary"; echo "$out"; failures=$((failures + 1)); }
json="$("$cli" verify --json "$game")"; rc=$?
check "as JSON" "1|False|['system/l2.exe']|[('maps/world.dat', 'crc'), ('readme.txt', 'size')]" \
    "$rc|$(field "d['intact'], d['missing'], [(x['name'], x['reason']) for x in d['damaged']]" "$json")"
check "the parts to fetch lie in the archive and are fewer than it" "True" \
    "$(field "0 < d['packed_bytes'] < d['record']['archive_size'] == $(stat -c %s "$root/client.7z") and all(p['offset'] + p['size'] <= d['record']['archive_size'] for p in d['parts'])" "$json")"

# No record, a damaged record, and one of another archive: exit 2 with the way to get one.
cp "$game/.launcher-record" "$root/record"
head -c 100 "$root/record" >"$game/.launcher-record"
out="$("$cli" verify "$game")"; rc=$?
check "a damaged record" "2" "$rc"
grep -q "^cannot use the install record $game/.launcher-record: the record is .* bytes long, it says .*; an install into the folder writes a new record (launcher-cli install URL DIR, or unpack ARCHIVE DIR --record)$" <<<"$out" ||
    { echo "FAIL: the damaged record's message"; echo "$out"; failures=$((failures + 1)); }
rm "$game/.launcher-record"
out="$("$cli" verify "$game")"; rc=$?
check "no record" "2|no install record in $game; an install into the folder writes a new record (launcher-cli install URL DIR, or unpack ARCHIVE DIR --record)" "$rc|$out"
json="$("$cli" verify --json "$game")"; rc=$?
check "no record as JSON" "2|None|True" "$rc|$(field "d['record'], d['error'].startswith('no install record in')" "$json")"
cp "$root/record" "$game/.launcher-record"
"$cli" unpack "$root/client.7z" "$game" >/dev/null 2>&1
check "an unpack without --record removes the record of what it replaces" "2" \
    "$("$cli" verify "$game" >/dev/null; echo $?)"
"$cli" verify "$root/nowhere" >/dev/null; check "a folder that is not there" "2" "$?"

"$cli" verify >/dev/null 2>&1; check "usage: no folder" "2" "$?"
"$cli" verify "$game" --fast >/dev/null 2>&1; check "usage: an unknown option" "2" "$?"

# uninstall takes away what the record names and the shortcut to the folder,
# never the player's own files; a shortcut to another install stays.
game2="$root/game2"
"$cli" unpack --record "$root/client.7z" "$game2" >/dev/null 2>&1
mkdir -p "$game2/screenshots" "$root/data/applications" "$root/other-data/applications"
printf 'mine' >"$game2/screenshots/shot.png"
printf 'mine' >"$game2/system/user.ini"
printf '[Desktop Entry]\nType=Application\nExec="%s/launcher"\nPath=%s\n' "$game2" "$game2" \
    >"$root/data/applications/quorvel-launcher.desktop"
printf 'icon' >"$root/data/applications/quorvel-launcher.png"
out="$(XDG_DATA_HOME="$root/data" "$cli" uninstall "$game2")"; rc=$?
check "uninstall" "0|removed 4 files and 1 folder of the game from $game2|removed the shortcut $root/data/applications/quorvel-launcher.desktop|removed the shortcut $root/data/applications/quorvel-launcher.png|left 2 files the launcher did not put there: screenshots/shot.png, system/user.ini" \
    "$rc|$(paste -sd '|' <<<"$out")"
check "what is left in the folder" "screenshots/shot.png system/user.ini" \
    "$(cd "$game2" && find . -mindepth 1 -not -type d | sed 's|^\./||' | sort | paste -sd ' ')"
check "the shortcut's folder" "" "$(ls "$root/data/applications")"
out="$(XDG_DATA_HOME="$root/data" "$cli" uninstall "$game2" 2>&1)"; rc=$?
check "uninstall without a record" "1|launcher-cli uninstall: no install record in $game2: nothing says which files the launcher put there" "$rc|$out"
game3="$root/game3"
"$cli" unpack --record "$root/client.7z" "$game3" >/dev/null 2>&1
printf '[Desktop Entry]\nPath=%s\n' "$game2" >"$root/other-data/applications/quorvel-launcher.desktop"
json="$(XDG_DATA_HOME="$root/other-data" "$cli" uninstall --json "$game3")"; rc=$?
check "uninstall as JSON: the whole folder goes, another install's shortcut stays" "0|4|[]|[]|True|yes" \
    "$rc|$(field "d['files_removed'], d['shortcuts_removed'], d['left'], d['folder_removed']" "$json")|$([ -f "$root/other-data/applications/quorvel-launcher.desktop" ] && echo yes)"
[ -e "$game3" ] && { echo "FAIL: the empty install folder stayed"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "all verify command checks passed"
exit "$failures"
