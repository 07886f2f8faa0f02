#!/usr/bin/env python3
"""Writes a 7z archive that 7-Zip itself would not write: hostile names,
headers that lie, claims past what the archive holds, odd LZMA2 chunking.

Usage: write_7z.py SPEC.json OUT.7z

SPEC: {"coder": "copy" | "lzma2", "bad_crc": false, "solid": true,
       "header": "plain" | "packed",
       "lie": "substream_sizes" | "pack_size" | "unpack_size" (optional),
       "claim": {"pack_streams": N} | {"folders": N} (optional),
       "chunks": {"kind": "stored" | "reset", "size": S} (optional, lzma2),
       "entries": [{"name": "...", "kind": "file" | "dir" | "link",
                    "text": "..." | "size": N (with "fill": "..." optional),
                    "target": "...", "claimed_size": N,
                    "attributes": "dir" (optional: folder attributes on any kind)}],
       "generate": {"empty_files": N, "name": "d{dir:04}/f{n:07}", "per_dir": 1000} (optional)}

A name may hold an unpaired UTF-16 surrogate ("\\udc00" in the JSON). A lie
makes two sizes of the header disagree: substream sizes that add up to more
than their folder, a pack size past the end of the packed data, or a folder
whose unpack size is larger than its data holds.

All data goes into one block (folder) in the order of the entries, as 7-Zip
does for a solid archive, so an entry that is skipped shares its block with
the ones after it; with "solid": false each entry with data is a folder of
its own, and an entry's "claimed_size" is what its folder says it unpacks to
(whatever its data holds). The header is stored uncompressed with correct
CRCs (or a wrong CRC for the first data entry when bad_crc is set), or with
"header": "packed" LZMA2-packed behind an encoded header, as 7-Zip writes it.

"claim" replaces the header by one that claims N pack streams (each of size
0) or N folders (Copy, no data): a small archive whose packed header unpacks
to counts far past what it holds. "chunks" writes the LZMA2 stream as chunks
of S bytes of output each: stored ones, or LZMA-coded ones that each reset
the dictionary and bring new properties (a segment each). "fill" makes an
entry's data that text repeated; "generate" adds N empty files.
"""
import json
import lzma
import struct
import sys
import zlib

K_END, K_HEADER, K_MAIN_STREAMS, K_FILES, K_PACK_INFO, K_UNPACK_INFO = 0x00, 0x01, 0x04, 0x05, 0x06, 0x07
K_SUBSTREAMS, K_SIZE, K_CRC, K_FOLDER, K_UNPACK_SIZE, K_NUM_UNPACK = 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D
K_EMPTY_STREAM, K_EMPTY_FILE, K_NAME, K_ATTRIBUTES, K_ENCODED_HEADER = 0x0E, 0x0F, 0x11, 0x15, 0x17

LZMA2_CODER = bytes([0x21, 0x21]) + bytes([1, 16])  # id 21, one property byte: a 1 MiB dictionary
COPY_CODER = bytes([0x01, 0x00])


def number(n):
    """7z's variable-length NUMBER: leading one bits count the extra bytes."""
    for extra in range(9):
        if extra == 8 or n < (1 << (8 * extra + 7 - extra)):
            break
    if extra == 8:
        return b"\xff" + n.to_bytes(8, "little")
    first = ((0xFF << (8 - extra)) & 0xFF) | (n >> (8 * extra))
    return bytes([first]) + (n & ((1 << (8 * extra)) - 1)).to_bytes(extra, "little")


def bits(flags):
    out = bytearray((len(flags) + 7) // 8)
    for i, flag in enumerate(flags):
        if flag:
            out[i // 8] |= 0x80 >> (i % 8)
    return bytes(out)


def pattern(n):
    unit = bytes((i * 7 + 3) % 256 for i in range(256))
    return (unit * (n // 256 + 1))[:n]


def entry_data(entry):
    if entry["kind"] == "dir":
        return None
    if entry["kind"] == "link":
        return entry["target"].encode()
    if "text" in entry:
        return entry["text"].encode()
    size = entry.get("size", 0)
    if "fill" in entry:
        fill = entry["fill"].encode()
        return (fill * (size // len(fill) + 1))[:size]
    return pattern(size)


def attributes(entry):
    kind = entry.get("attributes", entry["kind"])
    unix = {"file": 0o100644, "dir": 0o040755, "link": 0o120777}[kind]
    windows = 0x10 if kind == "dir" else 0x20
    return windows | 0x8000 | (unix << 16)


def lzma2_raw(data):
    return lzma.compress(data, format=lzma.FORMAT_RAW,
                         filters=[{"id": lzma.FILTER_LZMA2, "dict_size": 1 << 20, "preset": 1}])


def lzma2_chunked(data, kind, size):
    """An LZMA2 stream of chunks of `size` bytes of output each."""
    pieces = [data[at:at + size] for at in range(0, len(data), size)]
    if kind == "stored":
        if size == 1:  # the common bomb, built without a loop per byte
            out = bytearray(4 * len(data))
            out[0::4] = b"\x02" * len(data)
            out[3::4] = data
            out[0] = 1
            return bytes(out) + b"\x00"
        out = bytearray()
        for i, piece in enumerate(pieces):
            out += bytes([1 if i == 0 else 2]) + struct.pack(">H", len(piece) - 1) + piece
        return bytes(out + b"\x00")
    coded = {}
    out = []
    for piece in pieces:
        if piece not in coded:
            chunk = lzma2_raw(piece)[:-1]  # without the end marker
            if chunk[0] < 0xE0:
                sys.exit("a reset chunk came out stored: give data that compresses (\"fill\")")
            coded[piece] = chunk
        out.append(coded[piece])
    return b"".join(out) + b"\x00"


def streams_info(pack_sizes, folders, substreams):
    """folders: [(coder bytes, unpack size)]; substreams: per folder a list
    of (size, crc)."""
    out = bytearray([K_PACK_INFO]) + number(0) + number(len(pack_sizes)) + bytes([K_SIZE])
    out += b"".join(number(n) for n in pack_sizes) + bytes([K_END])
    out += bytes([K_UNPACK_INFO, K_FOLDER]) + number(len(folders)) + bytes([0])
    for coder, _ in folders:
        out += number(1) + coder
    out += bytes([K_UNPACK_SIZE]) + b"".join(number(size) for _, size in folders) + bytes([K_END])
    out += bytes([K_SUBSTREAMS])
    if any(len(s) != 1 for s in substreams):
        out += bytes([K_NUM_UNPACK]) + b"".join(number(len(s)) for s in substreams)
        sizes = [size for s in substreams for size, _ in s[:-1]]
        if sizes:
            out += bytes([K_SIZE]) + b"".join(number(n) for n in sizes)
    crcs = [crc for s in substreams for _, crc in s]
    out += bytes([K_CRC, 1]) + b"".join(struct.pack("<I", c) for c in crcs) + bytes([K_END])
    return bytes(out + bytes([K_END]))


def files_info(entries, datas):
    out = bytearray([K_FILES]) + number(len(entries))
    empty = [not d for d in datas]
    if any(empty):
        field = bits(empty)
        out += bytes([K_EMPTY_STREAM]) + number(len(field)) + field
        empty_files = [e["kind"] != "dir" for e, d in zip(entries, datas) if not d]
        field = bits(empty_files)
        out += bytes([K_EMPTY_FILE]) + number(len(field)) + field
    names = b"".join(e["name"].encode("utf-16-le", "surrogatepass") + b"\0\0" for e in entries)
    out += bytes([K_NAME]) + number(len(names) + 1) + bytes([0]) + names
    attrs = b"".join(struct.pack("<I", attributes(e)) for e in entries)
    out += bytes([K_ATTRIBUTES]) + number(len(attrs) + 2) + bytes([1, 0]) + attrs
    return bytes(out + bytes([K_END]))


def claim_header(claim):
    if "pack_streams" in claim:
        n = claim["pack_streams"]
        return (bytes([K_HEADER, K_MAIN_STREAMS, K_PACK_INFO]) + number(0) + number(n) + bytes([K_SIZE]) +
                bytes(n) + bytes([K_END, K_END, K_END]))
    n = claim["folders"]
    return (bytes([K_HEADER, K_MAIN_STREAMS, K_UNPACK_INFO, K_FOLDER]) + number(n) + bytes([0]) +
            (number(1) + COPY_CODER) * n + bytes([K_UNPACK_SIZE]) + bytes(n) + bytes([K_END, K_END, K_END]))


def main():
    spec = json.load(open(sys.argv[1]))
    entries = list(spec.get("entries", []))
    generate = spec.get("generate")
    if generate:
        form, per_dir = generate.get("name", "d{dir:04}/f{n:07}"), generate.get("per_dir", 1000)
        entries += [{"name": form.format(dir=n // per_dir, n=n), "kind": "file", "text": ""}
                    for n in range(generate["empty_files"])]
    datas = [entry_data(e) for e in entries]
    with_data = [(e, d) for e, d in zip(entries, datas) if d]
    lzma2 = spec.get("coder", "copy") == "lzma2"
    chunks = spec.get("chunks")

    def pack(data):
        if not lzma2:
            return data, COPY_CODER
        if chunks:
            return lzma2_chunked(data, chunks["kind"], chunks["size"]), LZMA2_CODER
        return lzma2_raw(data), LZMA2_CODER

    lie = spec.get("lie")
    crcs = [zlib.crc32(d) for _, d in with_data]
    if spec.get("bad_crc") and crcs:
        crcs[0] ^= 1
    packed = b""
    header = bytearray([K_HEADER])
    if with_data:
        if spec.get("solid", True):
            unpacked = b"".join(d for _, d in with_data)
            packed, coder = pack(unpacked)
            sizes = [len(d) for _, d in with_data]
            if lie == "substream_sizes" and len(sizes) > 1:
                sizes[0] += len(unpacked)
            folders = [(coder, len(unpacked) + (1000 if lie == "unpack_size" else 0))]
            substreams = [list(zip(sizes, crcs))]
            pack_sizes = [len(packed) + (1000 if lie == "pack_size" else 0)]
        else:
            parts = [pack(d) for _, d in with_data]
            packed = b"".join(p for p, _ in parts)
            folders = [(coder, e.get("claimed_size", len(d))) for (e, d), (_, coder) in zip(with_data, parts)]
            substreams = [[(size, crc)] for (_, size), crc in zip(folders, crcs)]
            pack_sizes = [len(p) for p, _ in parts]
        header += bytes([K_MAIN_STREAMS]) + streams_info(pack_sizes, folders, substreams)
    header += files_info(entries, datas) + bytes([K_END])
    if "claim" in spec:
        header = claim_header(spec["claim"])

    if spec.get("header", "plain") == "packed":
        packed_header = lzma2_raw(bytes(header))
        encoded = bytearray([K_ENCODED_HEADER]) + bytes([K_PACK_INFO]) + number(len(packed)) + number(1)
        encoded += bytes([K_SIZE]) + number(len(packed_header)) + bytes([K_END])
        encoded += bytes([K_UNPACK_INFO, K_FOLDER]) + number(1) + bytes([0]) + number(1) + LZMA2_CODER
        encoded += bytes([K_UNPACK_SIZE]) + number(len(header))
        encoded += bytes([K_CRC, 1]) + struct.pack("<I", zlib.crc32(header)) + bytes([K_END, K_END])
        packed += packed_header
        header = encoded

    start = struct.pack("<QQI", len(packed), len(header), zlib.crc32(header))
    with open(sys.argv[2], "wb") as out:
        out.write(b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start)
        out.write(packed)
        out.write(header)


if __name__ == "__main__":
    main()
