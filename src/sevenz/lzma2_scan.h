// The chunk scan of an LZMA2 stream: where its dictionary resets are, so
// that the stretches between them (segments) can be decoded on different
// threads. Reads only the chunk headers. Any thread.
#pragma once

#include <cstdint>
#include <functional>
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

// The smallest segment worth a decoder of its own: 7-Zip restarts the
// dictionary every 1 MiB of output at the least, so only hand-made streams
// have shorter ones, and those are joined with the segments that follow
// until they hold this much (a task per 64 bytes would cost far more in
// decoder set-up than in decoding).
inline constexpr std::uint64_t MIN_SEGMENT_OUTPUT = std::uint64_t{1} << 20;

// Scans the LZMA2 stream of `packed` bytes at `offset` whose output is
// `unpacked` bytes long. A segment starts at a chunk that resets the
// dictionary and sets new properties, once the segment before it holds at
// least `min_output` bytes of output. Every chunk header is checked: its
// control byte, that it fits in the packed stream, that the output adds up.
// The headers are read through a window of a few KiB, so a stream of tiny
// chunks costs one read per window, not per chunk, and nothing is kept per
// chunk.
//
// `on_reset`, when set, hears every place a segment may begin (a dictionary
// reset a decoder can start at: its packed offset in the file and its offset
// in the output), joined or not, in the stream's order and as soon as the
// scan has read that far: an unpack whose bytes are still arriving starts
// its decoders there.
using ResetListener = std::function<void(std::uint64_t packed_offset, std::uint64_t unpacked_offset)>;
Result<std::vector<Lzma2Segment>> scan_lzma2(const ByteSource& source, std::uint64_t offset, std::uint64_t packed,
                                             std::uint64_t unpacked, std::uint64_t min_output = MIN_SEGMENT_OUTPUT,
                                             const ResetListener& on_reset = {});

}  // namespace launcher::sevenz
