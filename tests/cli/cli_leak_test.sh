#!/usr/bin/env bash
# launcher-cli check under AddressSanitizer, UBSan and LeakSanitizer, on the
# archives that check refuses: each refusal returns early through many
# layers, and memory taken before it must still be given back.
#
# Usage: cli_leak_test.sh SOURCE_DIR BUILD_DIR WRITE_7Z
#
# BUILD_DIR is a build of its own for the sanitized launcher-cli; it is kept
# between runs, so that only what changed is compiled again (the first build
# takes some minutes on 2 jobs).
set -u
source_dir="$1"
build_dir="$2"
write_7z="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# 7-Zip's decoders load and store words unaligned on purpose (x86 allows it).
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-sanitize=alignment"
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLAUNCHER_GUI=OFF \
        -DLAUNCHER_TESTS=OFF -DCMAKE_C_FLAGS="-O1 $flags" -DCMAKE_CXX_FLAGS="-O1 $flags" \
        -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >"$work/configure.log" 2>&1 ||
        { cat "$work/configure.log"; exit 1; }
fi
started=$SECONDS
cmake --build "$build_dir" -j2 --target launcher-cli >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; exit 1; }
echo "sanitized launcher-cli built in $((SECONDS - started)) s"
cli="$build_dir/bin/launcher-cli"

# Archives written by hand, each refused at its header.
while IFS='|' read -r name spec; do
    printf '%s\n' "$spec" >"$work/$name.json"
    python3 "$write_7z" "$work/$name.json" "$work/$name.7z" || { echo "FAIL: write_7z.py for $name"; exit 1; }
done <<'TABLE'
pack-streams|{"header": "packed", "claim": {"pack_streams": 20000000}}
packed-header|{"header": "packed", "claim": {"pack_streams": 100000000}}
folders|{"header": "packed", "claim": {"folders": 5000000}}
sizes-that-wrap|{"coder": "copy", "solid": false, "entries": [{"name": "a.bin", "kind": "file", "size": 1100000, "claimed_size": 9223372036854775808}, {"name": "b.bin", "kind": "file", "size": 4096, "claimed_size": 9223372036854779904}]}
substream-lie|{"coder": "copy", "lie": "substream_sizes", "entries": [{"name": "a.txt", "kind": "file", "text": "abc"}, {"name": "b.txt", "kind": "file", "text": "def"}]}
pack-size-lie|{"coder": "lzma2", "lie": "pack_size", "entries": [{"name": "a.txt", "kind": "file", "text": "abc"}]}
unpack-size-lie|{"coder": "lzma2", "lie": "unpack_size", "entries": [{"name": "a.txt", "kind": "file", "text": "abc"}]}
TABLE

# Archives 7-Zip makes, and what else is served in place of one.
mkdir -p "$work/src/system"
printf 'game' >"$work/src/system/l2.exe"
head -c 1500000 /dev/urandom >"$work/src/noise.bin"
(cd "$work/src" && 7zz a "$work/client.7z" . >/dev/null)
(cd "$work/src" && 7zz a -v1m "$work/volumes.7z" . >/dev/null)
(cd "$work/src" && 7zz a -m0=Deflate64 "$work/deflate64.7z" . >/dev/null)
(cd "$work/src" && 7zz a -pSecret -mhe=on "$work/locked-names.7z" . >/dev/null)
head -c 100000 "$work/client.7z" >"$work/truncated.7z"
cp "$work/client.7z" "$work/empty.7z" && 7zz d "$work/empty.7z" '*' -r >/dev/null
printf '<!DOCTYPE html>\n<html><body>Not here</body></html>\n' >"$work/page.7z"
{ printf 'MZ'; head -c 4000 /dev/zero; cat "$work/client.7z"; } >"$work/sfx.7z"

failures=0
for archive in "$work"/*.7z "$work/volumes.7z.001"; do
    ASAN_OPTIONS=detect_leaks=1:exitcode=86 UBSAN_OPTIONS=print_stacktrace=1 NO_COLOR=1 \
        "$cli" check "$archive" >"$work/out" 2>&1
    rc=$?
    if [ "$rc" -gt 1 ] || grep -Eq 'Sanitizer|runtime error' "$work/out"; then
        echo "FAIL: check $(basename "$archive") (exit status $rc)"
        head -n 40 "$work/out"
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ] && echo "no leak nor sanitizer report from check on $(ls "$work"/*.7z | wc -l) archives and one volume"
exit "$failures"
