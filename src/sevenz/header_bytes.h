// The bytes of an archive that its header is made of: the signature header
// at the start, the header block at the end and, for a packed header, the
// packed stream it unpacks from. Taken while read_header reads an archive,
// they are enough to read the same header again without the archive: the
// install record keeps them, so that verify and repair know every file's
// size, CRC and place long after the archive was deleted; and the header of
// an archive on a server is these few ranges of it.
//
// Plain values and pure functions; any thread. A SpanSource may be read from
// several threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sevenz/archive.h"

namespace launcher::sevenz {

// Bytes of the archive at `offset`.
struct ByteSpan {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

struct HeaderBytes {
    std::uint64_t archive_size = 0;
    std::vector<ByteSpan> spans;  // ascending, neither overlapping nor touching
};

// read_header reads one span per header level and the signature header: a
// few. More in a stored set means it was not made here.
inline constexpr std::size_t MAX_HEADER_SPANS = 16;

// Reads the header of `source` as read_header does, and keeps every byte it read.
Result<std::pair<Header, HeaderBytes>> capture_header(const ByteSource& source);

// An archive of which only some spans are known: reads inside one are
// served, reads past the end are short as in the archive, reads anywhere
// else fail (the header would need bytes nobody kept).
class SpanSource final : public ByteSource {
public:
    // `bytes` must outlive the source.
    explicit SpanSource(const HeaderBytes& bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.archive_size; }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override;

private:
    const HeaderBytes& bytes_;
};

// Checks the spans (count, order, bounds, total at most the header limits)
// and reads the header from them again, with every check read_header makes.
Result<Header> read_header_from(const HeaderBytes& bytes);

}  // namespace launcher::sevenz
