#!/usr/bin/env bash
# The unpack behind the download under Wine: launcher-cli.exe installs from
# a loopback nginx of the case's own that sends 8 MB a second, and a file of
# the client is there whole while the archive is still arriving; the events
# are the download's until its last byte, then the unpack's from what it had
# written, and the tree comes out exact.
#   e2e_cli_behind.sh <build folder>
# shellcheck source=tests/windows/e2e_windows.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_windows.sh" "$1"
case_output windows_cli_behind
c_drive="$WINEPREFIX/drive_c"
stage="$out/stage" www="$out/www" nginx_dir="$out/nginx"
mkdir -p "$stage/system" "$stage/data" "$www"
chmod a+rx "$out" "$www"
cp "$bin/windows_child.exe" "$stage/system/l2.exe"
# Text that LZMA packs (first in the archive), then bytes it cannot: more
# than the 32 MiB of body an unpack behind the download needs.
python3 - "$stage/data/words.txt" <<'PY'
import random, sys
r = random.Random(5)
words = ["".join(r.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(r.randint(2, 9))) for _ in range(4000)]
with open(sys.argv[1], "w") as f:
    f.write(" ".join(r.choice(words) for _ in range(2500000))[: 16 * 1024 * 1024])
PY
head -c 30000000 /dev/urandom >"$stage/data/zz.pak"
(cd "$stage" && 7zz a -t7z -mx5 -md=1m -mmt=4 "$www/client.7z" data system >/dev/null)
chmod a+r "$www/client.7z"
size="$(stat -c %s "$www/client.7z")"
words="$(stat -c %s "$stage/data/words.txt")"
port="$(e2e_free_port)"
e2e_start_nginx "$nginx_dir" "$port" "$www" "$server/certs" 8m
trap 'e2e_stop_nginx "$nginx_dir"' EXIT
url="https://127.0.0.1:$port/client.7z" dest='C:\users\Public\behind'
target="$c_drive/users/Public/behind"
archive="$target/.launcher-cache/client.7z"
rm -rf "$target"
ca="$(windows_path "$server/ca/ca.pem")"
cd "$bin"
SPDLOG_LEVEL=launcher::install=debug wine launcher-cli.exe install --ca-file "$ca" "$url" "$dest" \
    >"$out/cli-behind.events" 2>"$out/cli-behind.log" &
pid=$! seen=""
for _ in $(seq 1200); do
    kill -0 "$pid" 2>/dev/null || break
    on_disk="$(stat -c %s "$archive" 2>/dev/null || echo 0)"
    unpacked="$(stat -c %s "$target/data/words.txt" 2>/dev/null || echo 0)"
    if [ "$unpacked" = "$words" ] && [ "$on_disk" -lt "$size" ]; then
        seen="$on_disk"
        break
    fi
    sleep 0.05
done
status=0
wait "$pid" || status=$?
e2e_stop_nginx "$nginx_dir"
trap - EXIT
echo "== data/words.txt whole with ${seen:-?} of $size archive bytes on disk; exit $status"
[ "$status" -eq 0 ] || { tail -n 5 "$out/cli-behind.log"; exit 1; }
[ -n "$seen" ] || { echo "no file was whole before the archive's last byte"; exit 1; }
grep -q "unpacking behind the download, from byte 0 of $size" "$out/cli-behind.log" ||
    { echo "the log does not say the unpack ran behind the download"; exit 1; }
# Every Downloading before every Unpacking, the last Downloading the whole
# archive, the first Unpacking above 0.
python3 - "$out/cli-behind.events" "$size" <<'PY' || exit 1
import json, sys
events = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
size = int(sys.argv[2])
kinds = [e["event"] for e in events]
last_download = max(i for i, k in enumerate(kinds) if k == "Downloading")
first_unpack = kinds.index("Unpacking")
ok = (last_download < first_unpack and events[last_download]["done"] == size and
      events[first_unpack]["done"] > 0 and kinds[-1] == "Done")
print("events:", kinds[0], "...", events[last_download], events[first_unpack], kinds[-1])
sys.exit(0 if ok else 1)
PY
diff -r --exclude=.launcher-record "$stage" "$target" || { echo "the tree differs"; exit 1; }
