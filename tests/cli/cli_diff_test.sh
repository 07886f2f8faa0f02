#!/usr/bin/env bash
# launcher-cli diff between two archives 7-Zip makes, as an operator runs it
# before publishing: the files it names, the JSON, the exit status. (What an
# update really sends against the preview is the repair suite's.)
set -u
cli="$1"
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

mkdir -p "$root/v1/system" "$root/v1/maps"
head -c 300000 "$cli" >"$root/v1/system/l2.exe"
for i in 1 2 3 4; do
    python3 -c "import sys; sys.stdout.write(''.join('map $i line %d\n' % n for n in range(300000)))" >"$root/v1/maps/m$i.dat"
done
printf 'old\n' >"$root/v1/maps/gone.txt"
cp -r "$root/v1" "$root/v2"
python3 - "$root/v2/maps/m3.dat" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(1000000); f.write(b"a patch")
PY
rm "$root/v2/maps/gone.txt"
head -c 200000 /dev/urandom >"$root/v2/maps/new.dat"
(cd "$root/v1" && 7zz a -m0=LZMA2:d=1m -mmt=4 "$root/v1.7z" . >/dev/null)
(cd "$root/v2" && 7zz a -m0=LZMA2:d=1m -mmt=4 "$root/v2.7z" . >/dev/null)

json="$("$cli" diff --json "$root/v1.7z" "$root/v2.7z")"; rc=$?
check "the files an update changes" "0|['maps/m3.dat']|['maps/new.dat']|['maps/gone.txt']" \
    "$rc|$(field "d['changed'], d['added'], d['removed']" "$json")"
check "it fetches the header, then part of the new archive" "True|True" \
    "$(field "0 < d['header_bytes'] and 0 < d['download_bytes'] - d['header_bytes'] < d['archive_bytes'] == $(stat -c %s "$root/v2.7z"), 2 <= d['header_requests'] < d['requests'] <= 6" "$json")"
out="$("$cli" diff "$root/v1.7z" "$root/v2.7z")"; rc=$?
check "as text" "0|files: 1 changed, 1 added, 1 removed" "$rc|$(grep '^files: ' <<<"$out" | cut -d';' -f1)"
grep -Eq "^fetches .* of .* in [0-9]+ requests: the start and the header .* in [0-9]+, the parts .* in [0-9]+$" <<<"$out" ||
    { echo "FAIL: the fetch line"; echo "$out"; failures=$((failures + 1)); }

json="$("$cli" diff --json "$root/v1.7z" "$root/v1.7z")"; rc=$?
check "the same archive fetches its header alone" "0|True|[]|True" \
    "$rc|$(field "d['same_archive'], d['changed'], d['requests'] == d['header_requests']" "$json")"

"$cli" diff "$root/v1.7z" >/dev/null 2>&1
check "one archive is a usage error" "2" "$?"
out="$("$cli" diff "$root/v1.7z" "$root/missing.7z" 2>&1)"; rc=$?
check "a missing archive" "1|yes" "$rc|$(grep -q 'missing.7z' <<<"$out" && echo yes)"
head -c 5000 "$root/v2.7z" >"$root/cut.7z"
"$cli" diff "$root/v1.7z" "$root/cut.7z" >/dev/null 2>&1
check "an archive cut short" "1" "$?"

[ "$failures" -eq 0 ] && echo "cli diff: all checks passed"
exit "$failures"
