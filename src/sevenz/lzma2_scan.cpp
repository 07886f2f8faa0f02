// LZMA2 chunks: a control byte, then for a stored chunk (1: with dictionary
// reset, 2: without) a 16-bit size, for an LZMA chunk (0x80 and up) the high
// bits of the output size in the control byte, 16 more bits of it, a 16-bit
// packed size and, when the chunk resets the state with new properties, the
// properties byte. 0 ends the stream.
#include "sevenz/lzma2_scan.h"

#include <array>

#include <fmt/format.h>

namespace launcher::sevenz {

namespace {

std::unexpected<Error> damaged_chunk(std::uint64_t at, std::string_view what) {
    return fail(fmt::format("damaged LZMA2 chunk header at packed offset {}: {}", at, what));
}

}  // namespace

Result<std::vector<Lzma2Segment>> scan_lzma2(const ByteSource& source, std::uint64_t offset, std::uint64_t packed,
                                             std::uint64_t unpacked) {
    struct Chunk {
        std::uint64_t pos, size, output, lzma_bytes;
        bool starts_segment;
    };
    std::vector<Chunk> chunks;
    std::uint64_t pos = 0;      // in the packed stream
    std::uint64_t output = 0;   // unpacked bytes before the chunk at pos
    bool have_properties = false;
    // A stored chunk that resets the dictionary starts a segment only when
    // the next LZMA chunk brings its own properties: a decoder starting
    // there has none before it.
    std::size_t stored_reset = SIZE_MAX;
    while (output < unpacked) {
        std::array<std::uint8_t, 6> head{};
        std::uint64_t room = packed - pos;
        if (room == 0) return damaged_chunk(pos, "the stream ends before its size");
        std::size_t got = TRY(source.read_at(offset + pos, std::span(head).first(std::min<std::uint64_t>(6, room))));
        if (got == 0) return damaged_chunk(pos, "the archive ends inside the stream");
        std::uint8_t control = head[0];
        if (control == 0) return damaged_chunk(pos, "the stream ends before its size");
        std::uint64_t header_size = 0, data_size = 0, chunk_output = 0;
        bool dictionary_reset = false, starts_segment = false, lzma = false;
        if (control == 1 || control == 2) {
            header_size = 3;
            if (got < header_size) return damaged_chunk(pos, "it is cut off");
            data_size = chunk_output = (std::uint64_t{head[1]} << 8 | head[2]) + 1;
            dictionary_reset = control == 1;
        } else if (control >= 0x80) {
            lzma = true;
            unsigned reset = (control >> 5) & 3;
            header_size = reset >= 2 ? 6 : 5;
            if (got < header_size) return damaged_chunk(pos, "it is cut off");
            chunk_output = ((std::uint64_t{control} & 0x1F) << 16 | std::uint64_t{head[1]} << 8 | head[2]) + 1;
            data_size = (std::uint64_t{head[3]} << 8 | head[4]) + 1;
            if (reset >= 2) {
                std::uint8_t props = head[5];
                // lc + lp <= 4, pb <= 4, as LZMA2 allows.
                unsigned lc = props % 9, lp = props / 9 % 5, pb = props / 45;
                if (props >= 9 * 5 * 5 || lc + lp > 4 || pb > 4) return damaged_chunk(pos, "bad properties");
                have_properties = true;
                if (stored_reset != SIZE_MAX) chunks[stored_reset].starts_segment = true;
            } else if (!have_properties) {
                return damaged_chunk(pos, "LZMA data before any properties");
            }
            stored_reset = SIZE_MAX;
            dictionary_reset = reset == 3;
            starts_segment = reset == 3;
        } else {
            return damaged_chunk(pos, fmt::format("unknown control byte 0x{:02X}", control));
        }
        if (pos == 0 && !dictionary_reset) return damaged_chunk(pos, "the stream does not start with a reset");
        if (header_size + data_size > room) return damaged_chunk(pos, "the chunk runs past the packed stream");
        if (chunk_output > unpacked - output) return damaged_chunk(pos, "the chunks hold more than the stream's size");
        if (control == 1) stored_reset = chunks.size();
        chunks.push_back({pos, header_size + data_size, output, lzma ? data_size : 0, pos == 0 || starts_segment});
        pos += header_size + data_size;
        output += chunk_output;
    }
    std::vector<Lzma2Segment> segments;
    for (const Chunk& chunk : chunks) {
        if (chunk.starts_segment) segments.push_back({offset + chunk.pos, 0, chunk.output, 0, 0});
        Lzma2Segment& current = segments.back();
        current.packed_size += chunk.size;
        current.lzma_bytes += chunk.lzma_bytes;
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::uint64_t end = i + 1 < segments.size() ? segments[i + 1].unpacked_offset : unpacked;
        segments[i].unpacked_size = end - segments[i].unpacked_offset;
    }
    return segments;
}

}  // namespace launcher::sevenz
