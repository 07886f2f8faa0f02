// The client archive at its URL, read by byte ranges: what a server that
// honours ranges says of it (its size and a validator), a ranged request
// conditional on that validator, the check that a reply is the part asked
// for, and a ByteSource over the archive's remote bytes from which its
// header is read before its body.
//
// Everything here may be called on any thread; a RemoteSource blocks the
// calling thread for each fetch it makes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "net/archive_validator.h"
#include "net/https_transfer.h"
#include "job/job_control.h"
#include "sevenz/archive.h"

namespace launcher {

class RangeTransport;

// One version of the archive at one URL: later ranges must come from this
// version (If-Range) and say so.
struct RemoteArchive {
    std::string url;
    std::uint64_t size = 0;
    // A strong ETag, else a Last-Modified date (validator_of).
    std::string validator;
    bool operator==(const RemoteArchive&) const = default;
};

// A Content-Range of a 206: "bytes FIRST-LAST/SIZE".
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t size = 0;
};
// None for anything else, an unknown size ("*") and first > last >= size
// included.
std::optional<ContentRange> parse_content_range(std::string_view text);

// The archive a head describes when its server honours ranges: a 206 with a
// Content-Range, or a 200 with "Accept-Ranges: bytes" and a length, that
// carries a validator (validator_of). None otherwise: such a download cannot
// be continued.
std::optional<RemoteArchive> remote_archive_from(const std::string& url, const ResponseHead& head);

// The GET of `range` of `archive`, conditional on its validator.
HttpsRequest range_request(const RemoteArchive& archive, ByteRange range, const HttpsOptions& options);

// Whether the 206 `head` is the part `asked` of `archive`: its range starts
// where asked (and ends there, when an end was asked), it states the same
// size, and any validator it names is the archive's. Fails with "the server
// sent {what it sent} when bytes {asked} of {size} were asked for".
Result<> check_part(const ResponseHead& head, const RemoteArchive& archive, ByteRange asked);

// The archive's bytes at its URL, fetched by ranges as they are read and kept
// in memory, for reading its header before its body. 7-Zip writes a packed
// header just before the small header that describes it, at the archive's
// end, so the first fetch takes up to TAIL_READ bytes before what was asked
// for; later misses fetch at least MIN_FETCH bytes. Each fetch is a ranged
// part (ranged_part.h): a reply of another version of the archive, or of
// other bytes, or one cut short, fails the read.
class RemoteSource final : public sevenz::ByteSource {
public:
    static constexpr std::uint64_t TAIL_READ = 256 * 1024;
    static constexpr std::uint64_t MIN_FETCH = 256 * 1024;

    // `start` holds the archive's first bytes, already fetched.
    RemoteSource(RemoteArchive archive, std::span<const std::uint8_t> start, JobControl control, HttpsOptions options);
    // The same, its fetches made by `transport` (range_transport.h).
    RemoteSource(RemoteArchive archive, std::span<const std::uint8_t> start, JobControl control,
                 std::shared_ptr<const RangeTransport> transport);

    std::uint64_t size() const override { return archive_.size; }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override EXCLUDES(mutex_);

    // Body bytes fetched over the network so far.
    std::uint64_t fetched() const EXCLUDES(mutex_);

private:
    Result<> fetch(std::uint64_t first, std::uint64_t end) const REQUIRES(mutex_);

    RemoteArchive archive_;
    JobControl control_;
    std::shared_ptr<const RangeTransport> transport_;
    mutable Mutex mutex_;
    // Fetched bytes by their offset; the pieces never overlap.
    mutable std::map<std::uint64_t, std::vector<std::uint8_t>> pieces_ GUARDED_BY(mutex_);
    mutable bool fetched_tail_ GUARDED_BY(mutex_) = false;
    mutable std::uint64_t fetched_ GUARDED_BY(mutex_) = 0;
};

}  // namespace launcher
