// The chunk scan of an LZMA2 stream: where its dictionary resets are, so
// that the stretches between them (segments) can be decoded on different
// threads. Reads only the chunk headers. Any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "sevenz/decode.h"

namespace launcher::sevenz {

struct Lzma2Segment {
    std::uint64_t packed_offset = 0;    // in the file
    std::uint64_t packed_size = 0;
    std::uint64_t unpacked_offset = 0;  // in the stream's output
    std::uint64_t unpacked_size = 0;
    std::uint64_t lzma_bytes = 0;       // LZMA-coded bytes: the segment's decoding cost
};

// Scans the LZMA2 stream of `packed` bytes at `offset` whose output is
// `unpacked` bytes long. A segment starts at every chunk that resets the
// dictionary and sets new properties. Every chunk header is checked: its
// control byte, that it fits in the packed stream, that the output adds up.
Result<std::vector<Lzma2Segment>> scan_lzma2(const ByteSource& source, std::uint64_t offset, std::uint64_t packed,
                                             std::uint64_t unpacked);

}  // namespace launcher::sevenz
