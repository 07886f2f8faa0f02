#include "sevenz/lzma2_scan.h"

#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace launcher::sevenz {

std::variant<Lzma2Chunk, Lzma2ChunkProblem> parse_lzma2_chunk(std::span<const std::uint8_t> head) {
    if (head.empty() || head[0] == 0) return Lzma2ChunkProblem::EndMarker;
    Lzma2Chunk chunk;
    chunk.control = head[0];
    if (chunk.control == 1 || chunk.control == 2) {
        chunk.header_size = 3;
        if (head.size() < chunk.header_size) return Lzma2ChunkProblem::CutOff;
        chunk.data_size = chunk.output = (std::uint64_t{head[1]} << 8 | head[2]) + 1;
        chunk.dictionary_reset = chunk.control == 1;
        return chunk;
    }
    if (!chunk.lzma()) return Lzma2ChunkProblem::UnknownControl;
    const unsigned reset = (chunk.control >> 5) & 3;
    chunk.header_size = reset >= 2 ? 6 : 5;
    if (head.size() < chunk.header_size) return Lzma2ChunkProblem::CutOff;
    chunk.output = ((std::uint64_t{chunk.control} & 0x1F) << 16 | std::uint64_t{head[1]} << 8 | head[2]) + 1;
    chunk.data_size = (std::uint64_t{head[3]} << 8 | head[4]) + 1;
    chunk.new_properties = reset >= 2;
    if (chunk.new_properties) {
        chunk.properties = head[5];
        // lc + lp <= 4, pb <= 4, as LZMA2 allows.
        const unsigned lc = chunk.properties % 9, lp = chunk.properties / 9 % 5, pb = chunk.properties / 45;
        if (chunk.properties >= 9 * 5 * 5 || lc + lp > 4 || pb > 4) return Lzma2ChunkProblem::BadProperties;
    }
    chunk.dictionary_reset = reset == 3;
    return chunk;
}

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

// The header of the chunk at `pos`, `room` bytes before the packed stream
// ends. An LZMA chunk needs properties, its own or those of a chunk before
// (`have_properties`).
Result<Lzma2Chunk> read_chunk_header(HeaderWindow& window, std::uint64_t pos, std::uint64_t room,
                                     bool have_properties) {
    if (room == 0) return damaged_chunk(pos, "the stream ends before its size");
    auto head = TRY(window.at(pos, 6));
    if (head.empty()) return damaged_chunk(pos, "the archive ends inside the stream");
    auto parsed = parse_lzma2_chunk(head);
    if (auto* problem = std::get_if<Lzma2ChunkProblem>(&parsed)) {
        switch (*problem) {
            case Lzma2ChunkProblem::EndMarker: return damaged_chunk(pos, "the stream ends before its size");
            case Lzma2ChunkProblem::CutOff: return damaged_chunk(pos, "it is cut off");
            case Lzma2ChunkProblem::UnknownControl:
                return damaged_chunk(pos, fmt::format("unknown control byte 0x{:02X}", head[0]));
            case Lzma2ChunkProblem::BadProperties: return damaged_chunk(pos, "bad properties");
        }
    }
    const Lzma2Chunk chunk = std::get<Lzma2Chunk>(parsed);
    if (chunk.lzma() && !chunk.new_properties && !have_properties)
        return damaged_chunk(pos, "LZMA data before any properties");
    return chunk;
}

// That the chunk at `pos` fits what is left of the stream: it starts the
// stream with a reset, its bytes stay in the packed stream (`room`), its
// output in the stream's size (`output_left`).
Result<> check_chunk_fits(const Lzma2Chunk& chunk, std::uint64_t pos, std::uint64_t room, std::uint64_t output_left) {
    if (pos == 0 && !chunk.dictionary_reset) return damaged_chunk(pos, "the stream does not start with a reset");
    if (chunk.header_size + chunk.data_size > room) return damaged_chunk(pos, "the chunk runs past the packed stream");
    if (chunk.output > output_left) return damaged_chunk(pos, "the chunks hold more than the stream's size");
    return {};
}

// Where the segments begin, chunk by chunk, and what the listener hears of
// the places a decoder may start.
class SegmentStarts {
public:
    SegmentStarts(std::uint64_t offset, std::uint64_t min_output, const ScanListener& listener)
        : offset_(offset), min_output_(min_output), listener_(listener) {}

    // An LZMA chunk with properties of its own follows: a stored reset
    // before it, with only stored chunks between, is where a decoder can
    // start. Told before the chunk is checked to fit, as it is read.
    void properties_follow() {
        if (stored_reset_) begin_segment(stored_reset_->first, stored_reset_->second);
    }

    // The checked chunk at `pos`, after `output` bytes of the stream's output.
    void add(const Lzma2Chunk& chunk, std::uint64_t pos, std::uint64_t output) {
        if (chunk.lzma()) {
            stored_reset_.reset();
            if (pos == 0 || chunk.dictionary_reset) begin_segment(pos, output);
            segments_.back().lzma_bytes += chunk.data_size;
            return;
        }
        if (pos == 0) begin_segment(pos, output);
        if (chunk.dictionary_reset) {
            // Only stored chunks since the last one: a decoder may start
            // there too (a listener hears it; a segment it is not).
            hear_stored_reset();
            stored_reset_.emplace(pos, output);
        }
    }

    // After each chunk, `output` bytes of output in: the offset below which
    // every place a decoder may start has been heard. A stored reset not yet
    // heard may still start a segment.
    void settle(std::uint64_t output) const {
        if (listener_.settled) listener_.settled(stored_reset_ ? stored_reset_->second : output);
    }

    // The segments of a stream of `unpacked` bytes of output whose packed
    // bytes end at `packed_end` in the file, each with its sizes.
    std::vector<Lzma2Segment> finish(std::uint64_t unpacked, std::uint64_t packed_end) {
        hear_stored_reset();
        for (std::size_t i = 0; i < segments_.size(); ++i) {
            const bool last = i + 1 == segments_.size();
            std::uint64_t end = last ? unpacked : segments_[i + 1].unpacked_offset;
            std::uint64_t segment_packed_end = last ? packed_end : segments_[i + 1].packed_offset;
            segments_[i].unpacked_size = end - segments_[i].unpacked_offset;
            segments_[i].packed_size = segment_packed_end - segments_[i].packed_offset;
        }
        return std::move(segments_);
    }

private:
    // A segment may begin here (pos, output); it does when the segment
    // before holds enough.
    void begin_segment(std::uint64_t at, std::uint64_t out) {
        if (listener_.reset) listener_.reset(offset_ + at, out);
        if (!segments_.empty() &&
            (out == segments_.back().unpacked_offset || out - segments_.back().unpacked_offset < min_output_))
            return;
        segments_.push_back({offset_ + at, 0, out, 0, 0});
    }

    void hear_stored_reset() const {
        if (stored_reset_ && listener_.reset) listener_.reset(offset_ + stored_reset_->first, stored_reset_->second);
    }

    std::uint64_t offset_;
    std::uint64_t min_output_;
    const ScanListener& listener_;
    std::vector<Lzma2Segment> segments_;
    // A stored chunk that resets the dictionary starts a segment only when
    // the next LZMA chunk brings its own properties: a decoder starting
    // there has none before it. Only stored chunks (no LZMA-coded bytes) lie
    // between the two.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> stored_reset_;  // (pos, output)
};

}  // namespace

Result<std::vector<Lzma2Segment>> scan_lzma2(const ByteSource& source, std::uint64_t offset, std::uint64_t packed,
                                             std::uint64_t unpacked, std::uint64_t min_output,
                                             const ScanListener& listener) {
    HeaderWindow window(source, offset, packed);
    SegmentStarts starts(offset, min_output, listener);
    std::uint64_t pos = 0;     // in the packed stream
    std::uint64_t output = 0;  // unpacked bytes before the chunk at pos
    bool have_properties = false;
    while (output < unpacked) {
        const Lzma2Chunk chunk = TRY(read_chunk_header(window, pos, packed - pos, have_properties));
        if (chunk.new_properties) {
            have_properties = true;
            starts.properties_follow();
        }
        TRY(check_chunk_fits(chunk, pos, packed - pos, unpacked - output));
        starts.add(chunk, pos, output);
        pos += chunk.header_size + chunk.data_size;
        output += chunk.output;
        starts.settle(output);
    }
    return starts.finish(unpacked, offset + pos);
}

}  // namespace launcher::sevenz
