// The chunk scan of an LZMA2 stream: where its dictionary resets are, so
// that the stretches between them (segments) can be decoded on different
// threads. Reads only the chunk headers. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <variant>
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

// One LZMA2 chunk's header: a control byte, then for a stored chunk (1: with
// dictionary reset, 2: without) a 16-bit size, for an LZMA chunk (0x80 and
// up) the high bits of the output size in the control byte, 16 more bits of
// it, a 16-bit packed size and, when the chunk resets the state with new
// properties, the properties byte. 0 ends the stream.
struct Lzma2Chunk {
    std::uint8_t control = 0;
    std::uint64_t header_size = 0;
    std::uint64_t data_size = 0;  // the packed bytes after the header
    std::uint64_t output = 0;     // the unpacked bytes the chunk makes
    bool dictionary_reset = false;
    bool new_properties = false;  // an LZMA chunk that brings its own properties
    std::uint8_t properties = 0;  // those properties (lc, lp, pb), when it does

    bool lzma() const { return control >= 0x80; }
};
enum class Lzma2ChunkProblem { EndMarker, CutOff, UnknownControl, BadProperties };
// The chunk whose header starts `head` (6 bytes, or what the stream has
// left), or why those bytes start none.
std::variant<Lzma2Chunk, Lzma2ChunkProblem> parse_lzma2_chunk(std::span<const std::uint8_t> head);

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
// A listener, when set, hears what an unpack whose bytes are still arriving
// needs to start its decoders, as soon as the scan has read far enough to
// know: `reset`, every place a decoder may start (a dictionary reset that
// needs nothing before it: its packed offset in the file and its offset in
// the output), joined into a segment or not, also a stored reset followed
// by stored chunks only, in the stream's order; and `settled`, after each
// chunk, the output offset below which every such place has been heard.
struct ScanListener {
    std::function<void(std::uint64_t packed_offset, std::uint64_t unpacked_offset)> reset;
    std::function<void(std::uint64_t unpacked_offset)> settled;
};
Result<std::vector<Lzma2Segment>> scan_lzma2(const ByteSource& source, std::uint64_t offset, std::uint64_t packed,
                                             std::uint64_t unpacked, std::uint64_t min_output = MIN_SEGMENT_OUTPUT,
                                             const ScanListener& listener = {});

}  // namespace launcher::sevenz
