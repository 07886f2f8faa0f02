#!/usr/bin/env bash
# A killed download continues under Wine: launcher-cli.exe installs from a
# loopback nginx of the case's own that sends 4 MB a second, is killed
# mid-body, and the next install continues from the record beside the
# archive: the log says where, the first progress event starts there, the
# tree comes out exact, and nginx sent little more than the archive in all.
#   e2e_cli_resume.sh <build folder>
# shellcheck source=tests/windows/e2e_windows.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_windows.sh" "$1"
case_output windows_cli_resume
c_drive="$WINEPREFIX/drive_c"
stage="$out/stage" www="$out/www" nginx_dir="$out/nginx"
mkdir -p "$stage/system" "$stage/data" "$www"
# nginx's workers (user nobody) read the served archive.
chmod a+rx "$out" "$www"
cp "$bin/windows_child.exe" "$stage/system/l2.exe"
head -c 20000000 /dev/urandom >"$stage/data/big.pak"
(cd "$stage" && 7zz a -t7z -mx=1 "$www/client.7z" system data >/dev/null)
chmod a+r "$www/client.7z"
size="$(stat -c %s "$www/client.7z")"
port="$(e2e_free_port)"
e2e_start_nginx "$nginx_dir" "$port" "$www" "$server/certs" 4m
trap 'e2e_stop_nginx "$nginx_dir"' EXIT
url="https://127.0.0.1:$port/client.7z" dest='C:\users\Public\resume'
archive="$c_drive/users/Public/resume/.launcher-cache/client.7z"
rm -rf "$c_drive/users/Public/resume"
ca="$(windows_path "$server/ca/ca.pem")"
cd "$bin"
wine launcher-cli.exe install --ca-file "$ca" "$url" "$dest" >"$out/cli-resume-1.events" 2>"$out/cli-resume-1.log" &
pid=$! on_disk=0
for _ in $(seq 600); do
    on_disk="$(stat -c %s "$archive" 2>/dev/null || echo 0)"
    [ "$on_disk" -ge 8000000 ] && break
    sleep 0.1
done
kill -9 "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
if [ "$on_disk" -lt 8000000 ] || [ "$on_disk" -ge "$size" ]; then
    echo "the kill did not land mid-body ($on_disk of $size bytes on disk)"
    exit 1
fi
recorded="$(sed -n 's/^length //p' "$archive.resume")"
status=0
timeout 600 wine launcher-cli.exe install --ca-file "$ca" "$url" "$dest" \
    >"$out/cli-resume-2.events" 2>"$out/cli-resume-2.log" || status=$?
e2e_stop_nginx "$nginx_dir"
trap - EXIT
sent="$(awk '$9 == 200 || $9 == 206 { s += $10 } END { print s + 0 }' "$nginx_dir/access.log")"
echo "== killed at $on_disk bytes ($recorded recorded); nginx sent $sent bytes in all for $size"
if [ "$status" -ne 0 ] || [ -z "$recorded" ] ||
    [ "$(sed -n 2p "$out/cli-resume-2.events" | tr -d '\r')" != "{\"event\":\"Downloading\",\"done\":$recorded,\"total\":$size}" ] ||
    ! grep -q "resuming at $recorded of $size" "$out/cli-resume-2.log"; then
    echo "the second install did not continue at $recorded (exit $status):"
    head -n 3 "$out/cli-resume-2.events"
    tail -n 5 "$out/cli-resume-2.log"
    exit 1
fi
diff -r --exclude=.launcher-record "$stage" "$c_drive/users/Public/resume" || { echo "the continued install's tree differs"; exit 1; }
[ "$sent" -le $((size + 8 * 1024 * 1024)) ] || { echo "more than the archive and 8 MiB were sent"; exit 1; }
