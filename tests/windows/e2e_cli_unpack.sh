#!/usr/bin/env bash
# The parallel unpack under Wine: an archive whose main LZMA2 stream restarts
# its dictionary every 4 MiB (a 1 MiB dictionary on 4 threads) plus a BCJ
# folder for the stand-in game: several tasks on the thread pool writing into
# one file with positional writes, then the same archive on one thread, and
# once more in a process limited to one processor.
#   e2e_cli_unpack.sh <build folder>
# shellcheck source=tests/windows/e2e_windows.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_windows.sh" "$1"
case_output windows_cli_unpack
c_drive="$WINEPREFIX/drive_c"
stage="$out/stage" archive="$out/segmented.7z"
mkdir -p "$stage/system" "$stage/data"
cp "$bin/windows_child.exe" "$stage/system/l2.exe"
python3 - "$stage/data/big.pak" <<'PY'
import random, sys
noise = random.Random(5)
text = "".join("level %d " % (i % 977) for i in range(6000)).encode()[:48 * 1024]
with open(sys.argv[1], "wb") as out:
    for _ in range(60):
        out.write(text)
        out.write(noise.randbytes(256 * 1024))
PY
(cd "$stage" && 7zz a -t7z -m0=LZMA2:d=1m -mmt=4 "$archive" system data >/dev/null)
cd "$bin"
for threads in 4 1; do
    dest_unix="$c_drive/users/Public/unpack-$threads" status=0
    timeout 600 wine launcher-cli.exe unpack --threads "$threads" "$(windows_path "$archive")" \
        "C:\\users\\Public\\unpack-$threads" >"$out/cli-unpack-$threads.events" \
        2>"$out/cli-unpack-$threads.log" || status=$?
    if [ "$status" -ne 0 ] || ! tail -n 1 "$out/cli-unpack-$threads.events" | grep -q '"event":"Done"'; then
        echo "launcher-cli.exe unpack --threads $threads exited $status:"
        tail -n 5 "$out/cli-unpack-$threads.log" "$out/cli-unpack-$threads.events"
        exit 1
    fi
    diff -r "$stage" "$dest_unix" || { echo "unpack --threads $threads: the tree differs"; exit 1; }
done
# A process limited to one processor (taskset; Wine hands the limit on as
# the process's affinity) decodes on one thread, not on one per processor
# of the machine.
dest_unix="$c_drive/users/Public/unpack-one-processor" status=0
SPDLOG_LEVEL=launcher=debug timeout 600 taskset -c 0 wine launcher-cli.exe unpack \
    "$(windows_path "$archive")" "C:\\users\\Public\\unpack-one-processor" \
    >"$out/cli-unpack-one-processor.events" 2>"$out/cli-unpack-one-processor.log" || status=$?
if [ "$status" -ne 0 ] || ! grep -q 'decoding .* tasks in turn on one thread' "$out/cli-unpack-one-processor.log"; then
    echo "launcher-cli.exe unpack on one processor (exit $status) did not decode on one thread:"
    grep -E 'decoding|error' "$out/cli-unpack-one-processor.log" | tail -n 5
    exit 1
fi
diff -r "$stage" "$dest_unix" || { echo "unpack on one processor: the tree differs"; exit 1; }
