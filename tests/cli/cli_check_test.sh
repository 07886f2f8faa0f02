#!/usr/bin/env bash
# launcher-cli check against archives 7-Zip makes now, run as an operator would.
set -u
cli="$1"
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

mkdir -p "$root/client/System" "$root/client/maps" "$root/nogame"
head -c 300000 "$cli" >"$root/client/System/L2.exe"
python3 -c "import sys; sys.stdout.write(''.join('line %d\n' % i for i in range(700000)))" >"$root/client/maps/world.dat"
printf 'x' >"$root/nogame/readme.txt"
ln -s /etc "$root/client/link"
(cd "$root/client" && 7zz a -snl -m0=LZMA2:d=1m -mmt=4 "$root/client.7z" . >/dev/null)
(cd "$root/nogame" && 7zz a "$root/nogame.7z" . >/dev/null)

out="$("$cli" check "$root/client.7z")"; rc=$?
check "a playable client" "0" "$rc"
check "its game executable" "game executable: System/L2.exe" "$(grep '^game executable' <<<"$out")"
check "the link is skipped" "skipped: link (link)" "$(grep '^skipped' <<<"$out")"
grep -Eq '^  1: LZMA2, .* [2-9] segments$' <<<"$out" || { echo "FAIL: segments of the main folder"; echo "$out"; failures=$((failures + 1)); }

json="$("$cli" check --json "$root/client.7z")"
check "JSON: playable and the total" "True $((300000 + $(stat -c %s "$root/client/maps/world.dat")))" \
    "$(python3 -c "import json,sys; d=json.loads(sys.argv[1]); print(d['playable'], d['total'])" "$json")"
check "JSON: the BCJ folder" "True" \
    "$(python3 -c "import json,sys; d=json.loads(sys.argv[1]); print(any(f['coders'][0]=='BCJ' and f['supported'] for f in d['folders']))" "$json")"

out="$("$cli" check "$root/nogame.7z")"; rc=$?
check "no game in the archive" "1|would not install a playable game" "$rc|$(tail -n 1 <<<"$out")"

# A client packed with a password: the launcher has none, so it would never install.
(cd "$root/client" && 7zz a -pSecret -m0=LZMA2:d=1m "$root/locked.7z" System >/dev/null)
out="$("$cli" check "$root/locked.7z")"; rc=$?
check "an encrypted client" "1|would not install a playable game" "$rc|$(tail -n 1 <<<"$out")"
grep -q 'encrypted: the launcher has no password for it' <<<"$out" ||
    { echo "FAIL: the encrypted folder is not named"; echo "$out"; failures=$((failures + 1)); }

# Two game executables and one file under two letter cases: check names the
# ones the unpack leaves, and the game the lookup then finds.
mkdir -p "$root/twice/Client/system" "$root/twice/system"
printf 'deep' >"$root/twice/Client/system/l2.exe"
printf 'root' >"$root/twice/system/l2.exe"
printf 'lower' >"$root/twice/pack.dat"
printf 'UPPER' >"$root/twice/PACK.DAT"
(cd "$root/twice" && 7zz a "$root/twice.7z" . >/dev/null)
out="$("$cli" check "$root/twice.7z")"; rc=$?
check "the game at the root wins" "0|game executable: system/l2.exe" "$rc|$(grep '^game executable' <<<"$out")"
check "the replaced entry is skipped" "1" \
    "$(grep -Ec '^skipped: (pack\.dat|PACK\.DAT) \(a later entry of the same name replaces it\)$' <<<"$out")"
check "files and folders as unpacked" "unpacked: 18 bytes (18 B) in 3 files, 3 folders" "$(grep '^unpacked' <<<"$out")"
"$cli" unpack "$root/twice.7z" "$root/twice-installed" >/dev/null 2>&1
check "the unpack leaves what check said" "3|$root/twice-installed/system/l2.exe" \
    "$(find "$root/twice-installed" -type f | wc -l)|$("$cli" locate "$root/twice-installed")"

# Advice on what installs but could be packed better. One LZMA2 folder of
# 5 MB with a 1 MiB dictionary: 7-Zip on 4 threads restarts the dictionary
# every 4 MiB (2 segments), on fewer it is one segment that unpacks on one
# core. And a client tree one folder down, which the launcher finds.
mkdir -p "$root/plain/system" "$root/plain/data" "$root/nested/client/system"
printf 'game' >"$root/plain/system/l2.exe"
python3 -c "import sys; sys.stdout.write(''.join('line %d\n' % i for i in range(450000)))" >"$root/plain/data/world.dat"
cp "$root/plain/system/l2.exe" "$root/nested/client/system/l2.exe"
(cd "$root/plain" && 7zz a -m0=LZMA2:d=1m -mmt=1 "$root/one-thread.7z" . >/dev/null)
(cd "$root/plain" && 7zz a -m0=LZMA2:d=1m -mmt=4 "$root/four-threads.7z" . >/dev/null)
(cd "$root/nested" && 7zz a -m0=LZMA2:d=1m "$root/nested.7z" client >/dev/null)
# 7-Zip's own block sizes by level: at -mx1 (256 KiB dictionary, 1 MiB
# blocks of one thread each) and -mx2 (1 MiB, 4 MiB blocks) every thread but
# the first cuts the stream (from -mx5 on a block takes two threads).
(cd "$root/plain" && 7zz a -mx1 -mmt=on "$root/mx1-all-threads.7z" . >/dev/null)
(cd "$root/plain" && 7zz a -mx1 -mmt=1 "$root/mx1-one-thread.7z" . >/dev/null)
(cd "$root/plain" && 7zz a -mx2 -mmt=on "$root/mx2-all-threads.7z" . >/dev/null)
(cd "$root/plain" && 7zz a -m0=BZip2 "$root/bzip2.7z" . >/dev/null)
# archive | the advice in JSON (kind:its fields) | patterns every advice line matches, in order
while IFS='|' read -r name kinds patterns; do
    out="$("$cli" check "$root/$name")"; rc=$?
    check "$name: playable, the verdict last" "0|installs a playable game" "$rc|$(tail -n 1 <<<"$out")"
    json="$("$cli" check --json "$root/$name")"
    check "$name: JSON advice" "$kinds" "$(python3 -c "
import json, sys
advice = json.loads(sys.argv[1])['advice']
print(' '.join(':'.join([a['kind']] + [str(v) for k, v in a.items() if k not in ('kind', 'text')]) for a in advice))
" "$json")"
    lines="$(grep '^advice: ' <<<"$out")"
    check "$name: as many advice lines" "$(wc -w <<<"$kinds")" "$(grep -c . <<<"$lines")"
    IFS=';' read -ra wanted <<<"$patterns"
    for pattern in "${wanted[@]}"; do
        grep -Fq -- "$pattern" <<<"$lines" || { echo "FAIL: $name: no advice saying '$pattern'"; echo "$out"; failures=$((failures + 1)); }
    done
done <<'TABLE'
one-thread.7z|packed_on_few_threads:1:1:2|folder 1 (5.0 MB) is one segment;packed it on one thread (or, at -mx5 and above, on 3 threads or fewer), so it unpacks on one core;-mmt=on;2 segments
mx1-all-threads.7z||
mx1-one-thread.7z|packed_on_few_threads:1:1:6|packed it on one thread (or, at -mx5 and above, on 3 threads or fewer);6 segments
mx2-all-threads.7z||
bzip2.7z|coder_not_on_fast_path:1:BZip2|folder 1 (5.0 MB) is packed with BZip2, which the launcher's own reader lacks;repack with 7zz a -mx5 -mmt=on
four-threads.7z||
nested.7z|client_in_folder:client|inside the folder client (client/system/l2.exe);finds it one folder down;system/l2.exe at the archive's root
client.7z||
TABLE

printf '<!doctype html><html><body>Welcome to the server</body></html>' >"$root/bad.7z"
out="$("$cli" check "$root/bad.7z")"; rc=$?
check "not an archive" "1|cannot open $root/bad.7z: an HTML page, not a 7z archive (a web page was served in place of the archive: is the URL right?)" "$rc|$out"

# What is not one archive the launcher installs, said from its start header:
# one volume of several, an empty archive, a self-extracting program, text.
mkdir -p "$root/kinds/system"
printf 'game' >"$root/kinds/system/l2.exe"
head -c 1500000 /dev/urandom >"$root/kinds/noise.bin"
(cd "$root/kinds" && 7zz a -mx0 -v1m "$root/volumes.7z" . >/dev/null)
(cd "$root/kinds" && 7zz a "$root/kinds.7z" . >/dev/null)
cp "$root/kinds.7z" "$root/empty.7z" && 7zz d "$root/empty.7z" '*' -r >/dev/null
{ printf 'MZ'; head -c 4000 /dev/zero; cat "$root/kinds.7z"; } >"$root/made-sfx.7z"
printf 'File not found\n' >"$root/text.7z"
if (cd "$root/kinds" && 7zz a -sfx "$root/sfx.exe" . >/dev/null 2>&1); then
    sfx="sfx.exe|a Windows program (a self-extracting archive?), not a 7z archive: publish the .7z itself, made without -sfx"
else
    echo "note: 7zz here has no SFX module; a program with an archive behind it stands in for one"
    sfx="made-sfx.7z|a Windows program (a self-extracting archive?), not a 7z archive: publish the .7z itself, made without -sfx"
fi
while IFS='|' read -r name says; do
    out="$("$cli" check "$root/$name")"; rc=$?
    check "$name: what it is" "1|cannot open $root/$name: $says" "$rc|$out"
done <<TABLE
volumes.7z.001|the file ends before the archive's header: a part of a multi-volume archive (7-Zip's -v switch), which the launcher cannot install, or a file cut short (truncated download?); publish the archive as one whole file
empty.7z|an empty 7z archive: it holds no files
$sfx
made-sfx.7z|a Windows program (a self-extracting archive?), not a 7z archive: publish the .7z itself, made without -sfx
text.7z|a text file, not a 7z archive
TABLE

# Filters and methods: named by name; the own reader decodes every branch
# filter and byte swap (one segment each), libarchive BZip2 and Deflate, and
# what no reader decodes is refused in words. Pseudo-random bytes hold words
# that look like each processor's calls, and 3 MiB cross the filter's buffer.
mkdir -p "$root/filtered/system"
python3 -c "import random, sys; sys.stdout.buffer.write(random.Random(5).randbytes(3 << 20))" >"$root/filtered/system/l2.exe"
printf 'odd' >"$root/filtered/odd.txt"
# 7zz switches | the folder's coders as check lists them, the filter first |
# how it decodes, or "refused" (the coders column is then the error)
while IFS='|' read -r switches coders verdict; do
    name="$(tr -dc 'A-Za-z0-9' <<<"$switches")"
    # shellcheck disable=SC2086
    (cd "$root/filtered" && 7zz a $switches "$root/$name.7z" . >/dev/null)
    out="$("$cli" check "$root/$name.7z")"; rc=$?
    if [ "$verdict" = "refused" ]; then
        check "$switches: refused" "1|cannot open $root/$name.7z: $coders" "$rc|$out"
        continue
    fi
    check "$switches: playable" "0|installs a playable game" "$rc|$(tail -n 1 <<<"$out")"
    grep -Eq "^  1: $coders, .*, $verdict$" <<<"$out" || { echo "FAIL: $switches: not '$coders ... $verdict'"; echo "$out"; failures=$((failures + 1)); }
    "$cli" unpack "$root/$name.7z" "$root/$name-out" >/dev/null 2>&1
    diff -r "$root/filtered" "$root/$name-out" >/dev/null || { echo "FAIL: $switches: unpacked bytes differ"; failures=$((failures + 1)); }
done <<'TABLE'
-mf=ARM64 -m0=LZMA2|ARM64 \+ LZMA2|1 segment
-mf=RISCV -m0=LZMA2|RISCV \+ LZMA2|1 segment
-mf=ARM -m0=LZMA2|ARM \+ LZMA2|1 segment
-mf=ARMT -m0=LZMA2|ARMT \+ LZMA2|1 segment
-mf=PPC -m0=LZMA2|PPC \+ LZMA2|1 segment
-mf=SPARC -m0=LZMA2|SPARC \+ LZMA2|1 segment
-mf=IA64 -m0=LZMA2|IA64 \+ LZMA2|1 segment
-mf=Swap2 -m0=LZMA2|Swap2 \+ LZMA2|1 segment
-mf=Swap4 -m0=LZMA2|Swap4 \+ LZMA2|1 segment
-m0=BZip2|BZip2|not on the fast path \(libarchive, one thread\)
-m0=Deflate|Deflate|not on the fast path \(libarchive, one thread\)
-m0=Deflate64|packed with the Deflate64 method, which the launcher cannot unpack; repack with LZMA2|refused
TABLE

# An archive made from "." with full paths holds "." itself: the root.
(cd "$root/kinds" && 7zz a -spf "$root/dot.7z" . >/dev/null)
out="$("$cli" check "$root/dot.7z")"; rc=$?
check "the root entry" "0|root: . (the install folder itself)|" "$rc|$(grep '^root' <<<"$out")|$(grep '^skipped' <<<"$out")"
check "JSON: the root" "." "$(python3 -c "import json,sys; print(json.loads(sys.argv[1])['root'])" "$("$cli" check --json "$root/dot.7z")")"

# What an update of one changed file costs: with 7-Zip's default blocks every
# file lies in one long part, so check advises smaller ones; packed with them,
# not.
mkdir -p "$root/patchy/system" "$root/patchy/maps"
head -c 300000 "$cli" >"$root/patchy/system/l2.exe"
for i in 1 2 3 4 5 6 7 8; do
    python3 -c "import random,sys; r=random.Random($i); sys.stdout.write(''.join('map $i %d %d\n' % (n, r.randrange(10**9)) for n in range(150000)))" >"$root/patchy/maps/m$i.dat"
done
(cd "$root/patchy" && 7zz a -mx5 -mmt=4 "$root/patchy-default.7z" . >/dev/null)
(cd "$root/patchy" && 7zz a -mx5 -mmt=4 -ms=16m -m0=LZMA2:c=1m "$root/patchy-small.7z" . >/dev/null)
json="$("$cli" check --json "$root/patchy-default.7z")"
check "default blocks: one file's update costs many times the file" "True|['updates_cost_much']" \
    "$(field "d['update_cost']['mean_bytes'] > 4 * d['update_cost']['mean_own_bytes'] > 0, [a['kind'] for a in d['advice'] if a['kind'] == 'updates_cost_much']" "$json")"
grep -q "^update of one changed file: fetches about .* on average, .* at most" <<<"$("$cli" check "$root/patchy-default.7z")" ||
    { echo "FAIL: the update line"; failures=$((failures + 1)); }
json="$("$cli" check --json "$root/patchy-small.7z")"
check "small blocks: no such advice" "True|[]" \
    "$(field "d['update_cost']['mean_bytes'] < 4 * d['update_cost']['mean_own_bytes'], [a['kind'] for a in d['advice'] if a['kind'] == 'updates_cost_much']" "$json")"

"$cli" check >/dev/null 2>&1; rc=$?
check "usage error" "2" "$rc"

[ "$failures" -eq 0 ] && echo "all check command checks passed"
exit "$failures"
