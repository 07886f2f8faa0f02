#!/usr/bin/env bash
# A brief run of the 7z reader's fuzz driver over seed archives that 7-Zip
# makes now, one per coder and header form.
#
# Usage: sevenz_fuzz.sh DRIVER [ITERATIONS [REFERENCE_DRIVER]]
#
# With REFERENCE_DRIVER (the driver built with 7-Zip's C LZMA loop, DRIVER
# having the assembler one) both run the same mutants and must print the same
# output digests: the same bytes and the same errors.
set -euo pipefail
driver="$1"
iterations="${2:-20000}"
reference="${3:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/sub"
python3 - "$work/src" <<'PY'
import os, random, sys
root = sys.argv[1]
r = random.Random(7)
text = "".join("level %d mesh %d\n" % (i, i * 7) for i in range(4000)).encode()
open(os.path.join(root, "text.txt"), "wb").write(text)
open(os.path.join(root, "sub", "noise.bin"), "wb").write(r.randbytes(40000))
open(os.path.join(root, "sub", "mixed.bin"), "wb").write((text[:9000] + r.randbytes(3000)) * 6)
open(os.path.join(root, "empty.txt"), "wb").write(b"")
os.makedirs(os.path.join(root, "folder"), exist_ok=True)
PY
cp "$driver" "$work/src/sub/prog.exe" 2>/dev/null || true
head -c 60000 "$work/src/sub/prog.exe" >"$work/src/sub/prog.bin" && rm -f "$work/src/sub/prog.exe"
n=0
for switches in "-m0=LZMA2:d=64k -mmt=4" "-m0=LZMA" "-mf=BCJ2" "-mf=BCJ -m0=LZMA2" "-m0=PPMd" "-mf=Delta:4" \
                "-mf=ARM64 -m0=LZMA2" "-mf=RISCV -m0=LZMA2" "-mf=IA64 -m0=LZMA2" "-mf=Swap4 -m0=LZMA2" \
                "-m0=Copy -mhc=off" "-ms=off"; do
    n=$((n + 1))
    # shellcheck disable=SC2086
    (cd "$work/src" && 7zz a -t7z $switches "$work/seed$n.7z" . >/dev/null)
done
if [ -z "$reference" ]; then
    "$driver" "$iterations" "$work"/seed*.7z
    exit 0
fi
"$driver" "$iterations" "$work"/seed*.7z >"$work/output"
"$reference" "$iterations" "$work"/seed*.7z >"$work/reference"
if ! cmp -s "$work/output" "$work/reference"; then
    echo "$(basename "$driver") and $(basename "$reference") decoded differently; first digests that differ:"
    diff "$work/output" "$work/reference" | head -n 4
    exit 1
fi
echo "$(tail -n 1 "$work/output") (the same from $(basename "$reference"))"
