/*
 * Keeps the parts of an archive that read_header touches, so that the same header can be read
 * again from them alone. Capturing runs read_header through a recording wrapper and joins the
 * recorded reads into spans. Reading back checks a set of spans first, then runs read_header on a
 * SpanSource over it, whose lookup relies on the ascending order just checked.
 */
#include "sevenz/header_bytes.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/mutex.h"

namespace launcher::sevenz {

namespace {

// A signature header, the header block and a packed stream: a header kept
// that is larger than twice the largest header read_header accepts is not one.
constexpr std::uint64_t MAX_KEPT_BYTES = 2 * MAX_HEADER_SIZE + SIGNATURE_HEADER_SIZE;

// Passes reads through to the archive and keeps a copy of what they returned.
class RecordingSource final : public ByteSource {
public:
    explicit RecordingSource(const ByteSource& source) : source_(source) {}
    std::uint64_t size() const override { return source_.size(); }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override {
        std::size_t got = TRY(source_.read_at(offset, into));
        if (got > 0) {
            MutexLock lock(mutex_);
            // Only the first `got` bytes are kept, since a short read need not fill the rest of
            // the buffer.
            reads_.push_back({offset, std::vector<std::uint8_t>(into.begin(), into.begin() + got)});
        }
        return got;
    }

    // The reads joined into ascending spans.
    std::vector<ByteSpan> spans() const {
        MutexLock lock(mutex_);
        // Sorting pointers avoids moving the byte vectors; they stay valid because the lock keeps
        // reads_ from growing.
        std::vector<const ByteSpan*> order;
        for (const ByteSpan& read : reads_) order.push_back(&read);
        std::ranges::sort(order, {}, [](const ByteSpan* s) { return s->offset; });
        std::vector<ByteSpan> joined;
        for (const ByteSpan* read : order) {
            const std::uint64_t end = read->offset + read->bytes.size();
            // `<=` also joins reads that merely touch: 0..32 and 32..50 become 0..50. SpanSource
            // serves a read from one span only, and read_header_from refuses touching spans.
            if (!joined.empty() && read->offset <= joined.back().offset + joined.back().bytes.size()) {
                ByteSpan& last = joined.back();
                const std::uint64_t last_end = last.offset + last.bytes.size();
                // Only the part past the joined end is appended: after 0..32, a read of 20..40
                // adds its last 8 bytes. A read wholly inside adds nothing.
                if (end > last_end) {
                    last.bytes.insert(last.bytes.end(), read->bytes.end() - static_cast<std::ptrdiff_t>(end - last_end),
                                      read->bytes.end());
                }
            } else {
                joined.push_back(*read);
            }
        }
        return joined;
    }

private:
    const ByteSource& source_;
    mutable Mutex mutex_;
    mutable std::vector<ByteSpan> reads_ GUARDED_BY(mutex_);
};

}  // namespace

Result<std::pair<Header, HeaderBytes>> capture_header(const ByteSource& source) {
    RecordingSource recording(source);
    Header header = TRY(read_header(recording));
    HeaderBytes bytes{source.size(), recording.spans()};
    return std::pair{std::move(header), std::move(bytes)};
}

Result<std::size_t> SpanSource::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    if (offset >= bytes_.archive_size) return 0;
    // Clips at the archive's end: with size 100, 20 bytes wanted at offset 90 become 10.
    const std::uint64_t wanted = std::min<std::uint64_t>(into.size(), bytes_.archive_size - offset);
    if (wanted == 0) return 0;
    // Finds the first span starting after `offset`; as spans do not overlap, only the one before
    // it can hold that byte.
    auto after = std::ranges::upper_bound(bytes_.spans, offset, {}, &ByteSpan::offset);
    if (after != bytes_.spans.begin()) {
        const ByteSpan& span = *std::prev(after);
        const std::uint64_t inside = offset - span.offset;
        // The first test keeps the subtraction from wrapping when `offset` lies behind the span.
        if (inside <= span.bytes.size() && span.bytes.size() - inside >= wanted) {
            std::memcpy(into.data(), span.bytes.data() + inside, static_cast<std::size_t>(wanted));
            return static_cast<std::size_t>(wanted);
        }
    }
    return fail(fmt::format("the kept header bytes do not hold {} bytes at offset {}", wanted, offset));
}

Result<Header> read_header_from(const HeaderBytes& bytes) {
    if (bytes.spans.empty() || bytes.spans.size() > MAX_HEADER_SPANS) {
        return fail(fmt::format("{} spans of header bytes (1 to {} expected)", bytes.spans.size(), MAX_HEADER_SPANS));
    }
    std::uint64_t kept = 0;
    std::uint64_t previous_end = 0;
    for (std::size_t i = 0; i < bytes.spans.size(); ++i) {
        const ByteSpan& span = bytes.spans[i];
        if (span.bytes.empty()) return fail("an empty span of header bytes");
        // Equality is refused too, so touching spans fail. The first span is exempt because it may
        // start at 0, the initial previous_end.
        if (i > 0 && span.offset <= previous_end) return fail("the spans of header bytes overlap or are out of order");
        // Comparing against the remaining size avoids a sum that could overflow, and bounds the
        // one computed for previous_end below.
        if (span.offset > bytes.archive_size || span.bytes.size() > bytes.archive_size - span.offset) {
            return fail("a span of header bytes lies past the end of the archive");
        }
        kept += span.bytes.size();
        if (kept > MAX_KEPT_BYTES) return fail("the header bytes are too large");
        previous_end = span.offset + span.bytes.size();
    }
    SpanSource source(bytes);
    return read_header(source);
}

}  // namespace launcher::sevenz
