#!/usr/bin/env bash
# A repair under Wine: launcher-cli.exe installs from a loopback nginx of
# the case's own, a data file is deleted and a byte of another changed, the
# player adds a file of their own, and launcher-cli.exe repair mends the
# install from only the packed parts that hold the two: the tree comes out
# exact with the player's file left, and nginx sent well under the archive.
#   e2e_cli_repair.sh <build folder>
# shellcheck source=tests/windows/e2e_windows.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_windows.sh" "$1"
case_output windows_cli_repair
c_drive="$WINEPREFIX/drive_c"
stage="$out/stage" www="$out/www" nginx_dir="$out/nginx"
mkdir -p "$stage/system" "$stage/data" "$www"
chmod a+rx "$out" "$www"
cp "$bin/windows_child.exe" "$stage/system/l2.exe"
# Half text that packs, half bytes that do not, as game data goes.
python3 - "$stage/data" <<'PY'
import os, sys
for i in range(16):
    text = "".join(f"entry {n} of part {i}\n" for n in range(30000)).encode()[:500000]
    with open(os.path.join(sys.argv[1], f"part{i:02}.pak"), "wb") as f:
        f.write(text + os.urandom(548576))
PY
# Several LZMA2 segments: 7-Zip on 4 threads restarts the dictionary every 4 MiB here.
(cd "$stage" && 7zz a -t7z -m0=LZMA2:d=1m -mmt=4 "$www/client.7z" system data >/dev/null)
chmod a+r "$www/client.7z"
size="$(stat -c %s "$www/client.7z")"
port="$(e2e_free_port)"
e2e_start_nginx "$nginx_dir" "$port" "$www" "$server/certs"
trap 'e2e_stop_nginx "$nginx_dir"' EXIT
url="https://127.0.0.1:$port/client.7z" dest='C:\users\Public\repair'
game="$c_drive/users/Public/repair"
rm -rf "$game"
ca="$(windows_path "$server/ca/ca.pem")"
cd "$bin"
timeout 600 wine launcher-cli.exe install --ca-file "$ca" "$url" "$dest" >"$out/install.events" 2>"$out/install.log" ||
    { echo "the install failed"; tail -n 5 "$out/install.log"; exit 1; }
before="$(awk '$9 == 200 || $9 == 206 { s += $10 } END { print s + 0 }' "$nginx_dir/access.log")"
rm "$game/data/part01.pak"
printf '\xff' | dd of="$game/data/part02.pak" bs=1 seek=700000 conv=notrunc status=none
printf 'mine' >"$game/data/player.cfg"
status=0
timeout 600 wine launcher-cli.exe repair --ca-file "$ca" "$url" "$dest" >"$out/repair.events" 2>"$out/repair.log" || status=$?
e2e_stop_nginx "$nginx_dir"
trap - EXIT
after="$(awk '$9 == 200 || $9 == 206 { s += $10 } END { print s + 0 }' "$nginx_dir/access.log")"
sent=$((after - before))
echo "== the repair made nginx send $sent bytes of the $size-byte archive"
if [ "$status" -ne 0 ] || ! grep -q "repairing" "$out/repair.log" || grep -q "installing the whole client" "$out/repair.log"; then
    echo "the repair did not mend in place (exit $status):"
    tail -n 8 "$out/repair.log"
    exit 1
fi
[ "$(cat "$game/data/player.cfg")" = mine ] || { echo "the player's file is gone"; exit 1; }
rm "$game/data/player.cfg"
diff -r --exclude=.launcher-record "$stage" "$game" || { echo "the repaired tree differs"; exit 1; }
[ "$sent" -lt $((size / 2)) ] || { echo "the repair fetched half the archive or more"; exit 1; }
