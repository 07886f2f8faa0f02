// LZMA2 chunks: a control byte, then for a stored chunk (1: with dictionary
// reset, 2: without) a 16-bit size, for an LZMA chunk (0x80 and up) the high
// bits of the output size in the control byte, 16 more bits of it, a 16-bit
// packed size and, when the chunk resets the state with new properties, the
// properties byte. 0 ends the stream.
#include "sevenz/lzma2_scan.h"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace launcher::sevenz {

namespace {

constexpr std::size_t SCAN_WINDOW = 8 * 1024;
// What is read when the last window held a single header: 7-Zip's chunks lie
// up to 64 KiB apart, and copying 8 KiB from the page cache for each 6-byte
// header took about half the scan's time.
constexpr std::size_t SMALL_WINDOW = 256;

std::unexpected<Error> damaged_chunk(std::uint64_t at, std::string_view what) {
    return fail(fmt::format("damaged LZMA2 chunk header at packed offset {}: {}", at, what));
}

// The packed stream's bytes around the chunk headers, read a window at a
// time: a full one where headers lie close together (small chunks), a small
// one where the last window held only one.
class HeaderWindow {
public:
    HeaderWindow(const ByteSource& source, std::uint64_t offset, std::uint64_t packed)
        : source_(source), offset_(offset), packed_(packed), bytes_(SCAN_WINDOW) {}

    // Up to `want` bytes at `pos` of the stream; fewer only where the packed
    // stream or the archive ends.
    Result<std::span<const std::uint8_t>> at(std::uint64_t pos, std::size_t want) {
        if (pos < start_ || pos + want > start_ + length_) {
            std::size_t window = served_ == 1 ? SMALL_WINDOW : SCAN_WINDOW;
            std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(window, packed_ - pos));
            length_ = TRY(source_.read_at(offset_ + pos, std::span(bytes_).first(size)));
            start_ = pos;
            served_ = 0;
        }
        ++served_;
        std::size_t from = static_cast<std::size_t>(pos - start_);
        return std::span<const std::uint8_t>(bytes_).subspan(from, std::min(want, length_ - from));
    }

private:
    const ByteSource& source_;
    std::uint64_t offset_, packed_;
    std::vector<std::uint8_t> bytes_;
    std::uint64_t start_ = 0;
    std::size_t length_ = 0;
    std::size_t served_ = 0;  // headers read from the current window
};

}  // namespace

Result<std::vector<Lzma2Segment>> scan_lzma2(const ByteSource& source, std::uint64_t offset, std::uint64_t packed,
                                             std::uint64_t unpacked, std::uint64_t min_output,
                                             const ScanListener& listener) {
    HeaderWindow window(source, offset, packed);
    std::vector<Lzma2Segment> segments;
    // A segment may begin here (pos, output); it does when the segment
    // before holds enough.
    auto begin_segment = [&](std::uint64_t at, std::uint64_t out) {
        if (listener.reset) listener.reset(offset + at, out);
        if (!segments.empty() && (out == segments.back().unpacked_offset || out - segments.back().unpacked_offset < min_output)) return;
        segments.push_back({offset + at, 0, out, 0, 0});
    };
    std::uint64_t pos = 0;      // in the packed stream
    std::uint64_t output = 0;   // unpacked bytes before the chunk at pos
    bool have_properties = false;
    // A stored chunk that resets the dictionary starts a segment only when
    // the next LZMA chunk brings its own properties: a decoder starting
    // there has none before it. Only stored chunks (no LZMA-coded bytes) lie
    // between the two.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> stored_reset;  // (pos, output)
    while (output < unpacked) {
        std::uint64_t room = packed - pos;
        if (room == 0) return damaged_chunk(pos, "the stream ends before its size");
        auto head = TRY(window.at(pos, 6));
        if (head.empty()) return damaged_chunk(pos, "the archive ends inside the stream");
        std::uint8_t control = head[0];
        if (control == 0) return damaged_chunk(pos, "the stream ends before its size");
        std::uint64_t header_size = 0, data_size = 0, chunk_output = 0;
        bool dictionary_reset = false, starts_segment = false;
        if (control == 1 || control == 2) {
            header_size = 3;
            if (head.size() < header_size) return damaged_chunk(pos, "it is cut off");
            data_size = chunk_output = (std::uint64_t{head[1]} << 8 | head[2]) + 1;
            dictionary_reset = control == 1;
        } else if (control >= 0x80) {
            unsigned reset = (control >> 5) & 3;
            header_size = reset >= 2 ? 6 : 5;
            if (head.size() < header_size) return damaged_chunk(pos, "it is cut off");
            chunk_output = ((std::uint64_t{control} & 0x1F) << 16 | std::uint64_t{head[1]} << 8 | head[2]) + 1;
            data_size = (std::uint64_t{head[3]} << 8 | head[4]) + 1;
            if (reset >= 2) {
                std::uint8_t props = head[5];
                // lc + lp <= 4, pb <= 4, as LZMA2 allows.
                unsigned lc = props % 9, lp = props / 9 % 5, pb = props / 45;
                if (props >= 9 * 5 * 5 || lc + lp > 4 || pb > 4) return damaged_chunk(pos, "bad properties");
                have_properties = true;
            } else if (!have_properties) {
                return damaged_chunk(pos, "LZMA data before any properties");
            }
            dictionary_reset = reset == 3;
            starts_segment = reset == 3;
            if (reset >= 2 && stored_reset) begin_segment(stored_reset->first, stored_reset->second);
        } else {
            return damaged_chunk(pos, fmt::format("unknown control byte 0x{:02X}", control));
        }
        if (pos == 0 && !dictionary_reset) return damaged_chunk(pos, "the stream does not start with a reset");
        if (header_size + data_size > room) return damaged_chunk(pos, "the chunk runs past the packed stream");
        if (chunk_output > unpacked - output) return damaged_chunk(pos, "the chunks hold more than the stream's size");
        if (control >= 0x80) {
            stored_reset.reset();
            if (pos == 0 || starts_segment) begin_segment(pos, output);
            segments.back().lzma_bytes += data_size;
        } else {
            if (pos == 0) begin_segment(pos, output);
            if (control == 1) {
                // Only stored chunks since the last one: a decoder may start
                // there too (a listener hears it; a segment it is not).
                if (stored_reset && listener.reset) listener.reset(offset + stored_reset->first, stored_reset->second);
                stored_reset.emplace(pos, output);
            }
        }
        pos += header_size + data_size;
        output += chunk_output;
        // A stored reset not yet heard may still start a segment.
        if (listener.settled) listener.settled(stored_reset ? stored_reset->second : output);
    }
    if (stored_reset && listener.reset) listener.reset(offset + stored_reset->first, stored_reset->second);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const bool last = i + 1 == segments.size();
        std::uint64_t end = last ? unpacked : segments[i + 1].unpacked_offset;
        std::uint64_t packed_end = last ? offset + pos : segments[i + 1].packed_offset;
        segments[i].unpacked_size = end - segments[i].unpacked_offset;
        segments[i].packed_size = packed_end - segments[i].packed_offset;
    }
    return segments;
}

}  // namespace launcher::sevenz
