#!/usr/bin/env python3
"""Writes a 7z archive whose names 7-Zip itself would refuse to store.

Usage: write_7z.py SPEC.json OUT.7z

SPEC: {"coder": "copy" | "lzma2", "bad_crc": false,
       "lie": "substream_sizes" | "pack_size" | "unpack_size" (optional),
       "entries": [{"name": "...", "kind": "file" | "dir" | "link",
                    "text": "..." | "size": N, "target": "...",
                    "attributes": "dir" (optional: folder attributes on any kind)}]}

A name may hold an unpaired UTF-16 surrogate ("\\udc00" in the JSON). A lie
makes two sizes of the header disagree: substream sizes that add up to more
than their folder, a pack size past the end of the packed data, or a folder
whose unpack size is larger than its data holds.

All data goes into one block (folder) in the order of the entries, as 7-Zip
does for a solid archive, so an entry that is skipped shares its block with
the ones after it. The header is stored uncompressed with correct CRCs (or a
wrong CRC for the first data entry when bad_crc is set).
"""
import json
import lzma
import struct
import sys
import zlib

K_END, K_HEADER, K_MAIN_STREAMS, K_FILES, K_PACK_INFO, K_UNPACK_INFO = 0x00, 0x01, 0x04, 0x05, 0x06, 0x07
K_SUBSTREAMS, K_SIZE, K_CRC, K_FOLDER, K_UNPACK_SIZE, K_NUM_UNPACK = 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D
K_EMPTY_STREAM, K_EMPTY_FILE, K_NAME, K_ATTRIBUTES = 0x0E, 0x0F, 0x11, 0x15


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
    return bytes((i * 7 + 3) % 256 for i in range(n))


def entry_data(entry):
    if entry["kind"] == "dir":
        return None
    if entry["kind"] == "link":
        return entry["target"].encode()
    if "text" in entry:
        return entry["text"].encode()
    return pattern(entry.get("size", 0))


def attributes(entry):
    kind = entry.get("attributes", entry["kind"])
    unix = {"file": 0o100644, "dir": 0o040755, "link": 0o120777}[kind]
    windows = 0x10 if kind == "dir" else 0x20
    return windows | 0x8000 | (unix << 16)


def main():
    spec = json.load(open(sys.argv[1]))
    entries = spec["entries"]
    datas = [entry_data(e) for e in entries]
    streams = [d for d in datas if d]  # entries with data, in order
    unpacked = b"".join(streams)

    if spec.get("coder", "copy") == "lzma2":
        packed = lzma.compress(unpacked, format=lzma.FORMAT_RAW,
                               filters=[{"id": lzma.FILTER_LZMA2, "dict_size": 1 << 20}])
        coder = bytes([0x21, 0x21]) + number(1) + bytes([16])  # id 21, 1 MiB dictionary
    else:
        packed = unpacked
        coder = bytes([0x01, 0x00])

    lie = spec.get("lie")
    pack_size = len(packed) + (1000 if lie == "pack_size" else 0)
    unpack_size = len(unpacked) + (1000 if lie == "unpack_size" else 0)
    sizes = [len(s) for s in streams[:-1]]
    if lie == "substream_sizes" and sizes:
        sizes[0] += len(unpacked)

    header = bytearray([K_HEADER])
    if streams:
        header += bytes([K_MAIN_STREAMS])
        header += bytes([K_PACK_INFO]) + number(0) + number(1) + bytes([K_SIZE]) + number(pack_size) + bytes([K_END])
        header += bytes([K_UNPACK_INFO, K_FOLDER]) + number(1) + bytes([0])
        header += number(1) + coder
        header += bytes([K_UNPACK_SIZE]) + number(unpack_size) + bytes([K_END])
        header += bytes([K_SUBSTREAMS, K_NUM_UNPACK]) + number(len(streams))
        if len(streams) > 1:
            header += bytes([K_SIZE]) + b"".join(number(n) for n in sizes)
        crcs = [zlib.crc32(s) for s in streams]
        if spec.get("bad_crc"):
            crcs[0] ^= 1
        header += bytes([K_CRC, 1]) + b"".join(struct.pack("<I", c) for c in crcs) + bytes([K_END])
        header += bytes([K_END])

    header += bytes([K_FILES]) + number(len(entries))
    empty = [not d for d in datas]
    if any(empty):
        field = bits(empty)
        header += bytes([K_EMPTY_STREAM]) + number(len(field)) + field
        empty_files = [e["kind"] != "dir" for e, d in zip(entries, datas) if not d]
        field = bits(empty_files)
        header += bytes([K_EMPTY_FILE]) + number(len(field)) + field
    names = b"".join(e["name"].encode("utf-16-le", "surrogatepass") + b"\0\0" for e in entries)
    header += bytes([K_NAME]) + number(len(names) + 1) + bytes([0]) + names
    attrs = b"".join(struct.pack("<I", attributes(e)) for e in entries)
    header += bytes([K_ATTRIBUTES]) + number(len(attrs) + 2) + bytes([1, 0]) + attrs
    header += bytes([K_END, K_END])

    start = struct.pack("<QQI", len(packed), len(header), zlib.crc32(header))
    with open(sys.argv[2], "wb") as out:
        out.write(b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(start)) + start)
        out.write(packed)
        out.write(header)


if __name__ == "__main__":
    main()
