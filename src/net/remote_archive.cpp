/*
 * Reads the archive's remote description from response heads, checks that partial answers belong
 * to it, and serves random reads from ranges fetched on demand. remote_archive_from() yields the
 * url, size and validator that range_request() sends and check_part() compares against.
 * RemoteSource::read_at() copies from the pieces it holds and calls fetch() for each gap, which
 * stores a new piece for the loop to find. The mutex is held through a whole read, its fetches
 * included, so concurrent readers take turns and do not fetch the same gap twice.
 */
#include "net/remote_archive.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "net/range_transport.h"
#include "net/ranged_part.h"

namespace launcher {

namespace {

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t value = 0;
    // The largest 64-bit value has 20 digits; a 20-digit number beyond it is caught by from_chars
    // as out of range.
    if (text.empty() || text.size() > 20) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits, so "12x" or "*" gives none.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string asked_text(ByteRange asked) {
    return asked.last ? fmt::format("{}-{}", asked.first, *asked.last) : fmt::format("{}-", asked.first);
}

}  // namespace

std::optional<ContentRange> parse_content_range(std::string_view text) {
    text = trim_blanks(text);
    constexpr std::string_view unit = "bytes ";
    if (!text.starts_with(unit)) return std::nullopt;
    text.remove_prefix(unit.size());
    std::size_t dash = text.find('-');
    std::size_t slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    auto first = decimal(text.substr(0, dash));
    auto last = decimal(text.substr(dash + 1, slash - dash - 1));
    auto size = decimal(text.substr(slash + 1));
    // Positions count from 0, so "bytes 0-999/1000" is the whole archive and "bytes 0-1000/1000"
    // is refused.
    if (!first || !last || !size || *first > *last || *last >= *size) return std::nullopt;
    return ContentRange{*first, *last, *size};
}

std::optional<RemoteArchive> remote_archive_from(const std::string& url, const ResponseHead& head) {
    ArchiveValidator validator = validator_of(head);
    if (validator.kind == ValidatorKind::None) return std::nullopt;
    if (head.status == 206) {
        if (!head.content_range) return std::nullopt;
        auto range = parse_content_range(*head.content_range);
        if (!range) return std::nullopt;
        // The size comes from Content-Range, because the length of a 206 is that of the part
        // alone.
        return RemoteArchive{url, range->size, std::move(validator.value)};
    }
    if (head.status == 200 && head.content_length && head.accept_ranges &&
        trim_blanks(*head.accept_ranges) == "bytes") {
        return RemoteArchive{url, *head.content_length, std::move(validator.value)};
    }
    return std::nullopt;
}

HttpsRequest range_request(const RemoteArchive& archive, ByteRange range, const HttpsOptions& options) {
    HttpsRequest request{archive.url, options};
    request.range = range;
    // A server that now has another version answers with a full 200, which RangedPartSink::begin()
    // turns into an error.
    request.if_range = archive.validator;
    return request;
}

Result<> check_part(const ResponseHead& head, const RemoteArchive& archive, ByteRange asked) {
    std::optional<ContentRange> range;
    if (head.content_range) range = parse_content_range(*head.content_range);
    auto refuse = [&] {
        std::string sent = head.content_range ? "\"" + *head.content_range + "\"" : std::string("no range");
        return fail(fmt::format("the server sent {} when bytes {} of {} were asked for", sent, asked_text(asked),
                                archive.size));
    };
    if (!range || range->first != asked.first || range->size != archive.size) return refuse();
    // Asked for 100-199 of 1000, an answer of 100-149 is refused; asked for 100 onwards, only an
    // end of 999 will do.
    if (asked.last ? range->last != *asked.last : range->last != archive.size - 1) return refuse();
    // A part names its version too; bytes of another one than asked for
    // cannot be joined to those already there. An ETag is compared with an
    // ETag, a date with a date.
    const bool by_etag = archive.validator.starts_with('"');
    const std::optional<std::string>& named = by_etag ? head.etag : head.last_modified;
    // A head that names no validator of this kind passes, as the request was already conditional
    // on it.
    if (named && trim_blanks(*named) != archive.validator) {
        return fail(fmt::format("the server sent bytes of another version of the archive ({} where {} was asked for)",
                                trim_blanks(*named), archive.validator));
    }
    if (head.content_length && *head.content_length != range->last - range->first + 1) return refuse();
    return {};
}

// `control` is needed by both the transport and the source, so it is copied: moving it in one
// argument could empty it before the other is made.
RemoteSource::RemoteSource(RemoteArchive archive, std::span<const std::uint8_t> start, JobControl control,
                           HttpsOptions options)
    : RemoteSource(std::move(archive), start, control, std::make_shared<HttpsRanges>(std::move(options), control)) {}

RemoteSource::RemoteSource(RemoteArchive archive, std::span<const std::uint8_t> start, JobControl control,
                           std::shared_ptr<const RangeTransport> transport)
    : archive_(std::move(archive)), control_(std::move(control)), transport_(std::move(transport)) {
    // An empty piece must not be stored at 0: a later fetch from 0 could not replace it, and
    // read_at() would loop on the same miss.
    if (!start.empty()) {
        std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(start.size(), archive_.size));
        pieces_.emplace(0, std::vector<std::uint8_t>(start.begin(), start.begin() + kept));
    }
}

std::uint64_t RemoteSource::fetched() const {
    MutexLock lock(mutex_);
    return fetched_;
}

Result<std::size_t> RemoteSource::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    MutexLock lock(mutex_);
    if (offset >= archive_.size) return 0;
    // Limited by what remains after `offset`, so the sum cannot overflow; a read across the end
    // comes back short.
    const std::uint64_t end = offset + std::min<std::uint64_t>(into.size(), archive_.size - offset);
    std::uint64_t at = offset;
    while (at < end) {
        // The piece that holds `at`, if any.
        auto piece = pieces_.upper_bound(at);
        // upper_bound gave the first piece that starts after `at`, so only the one before it can
        // hold `at`. With pieces at 0 (100 bytes) and 500, offset 50 is in the first and offset
        // 200 in neither.
        if (piece != pieces_.begin()) {
            auto holder = std::prev(piece);
            std::uint64_t piece_end = holder->first + holder->second.size();
            if (piece_end > at) {
                std::uint64_t take = std::min(end, piece_end) - at;
                std::memcpy(into.data() + (at - offset), holder->second.data() + (at - holder->first),
                            static_cast<std::size_t>(take));
                at += take;
                continue;
            }
        }
        // A miss: fetch up to the next piece.
        std::uint64_t next = piece == pieces_.end() ? archive_.size : piece->first;
        std::uint64_t first = at;
        // Reads ahead to at least MIN_FETCH bytes, but stops at the next piece or the archive's
        // end, which keeps pieces from overlapping.
        std::uint64_t last_end = std::min(next, std::max(end, at + MIN_FETCH));
        if (!fetched_tail_) {
            // The header's end is the archive's end: what lies before it is
            // most likely the packed header.
            fetched_tail_ = true;
            // For the last 100 bytes of a 10,000,000-byte archive this gives 9,737,856, so the
            // fetch runs from there to the end. The branch serves the first miss, wherever it
            // falls, and is not tried again if its fetch fails.
            std::uint64_t before = end > TAIL_READ ? end - TAIL_READ : 0;
            auto prior = pieces_.upper_bound(at);
            std::uint64_t floor = 0;
            if (prior != pieces_.begin()) {
                auto p = std::prev(prior);
                floor = p->first + p->second.size();
            }
            // Starts no earlier than the end of the piece before, again to avoid overlap, and no
            // later than `at`, which matters when the read itself is longer than TAIL_READ.
            first = std::min(at, std::max(before, floor));
            last_end = std::min(next, end);
        }
        TRY(fetch(first, last_end));
    }
    return static_cast<std::size_t>(end - offset);
}

// Takes [first, end), which must not be empty.
Result<> RemoteSource::fetch(std::uint64_t first, std::uint64_t end) const {
    TRY(control_.check());
    ByteRange asked{first, end - 1};
    std::vector<std::uint8_t> bytes;
    RangedPartSink sink(archive_, asked, bytes);
    TRY(transport_->get(archive_, asked, sink));
    // Reached only when the sink got the exact range, so a failed fetch adds neither bytes to the
    // count nor a piece to the map.
    fetched_ += bytes.size();
    pieces_.emplace(first, std::move(bytes));
    return {};
}

}  // namespace launcher
