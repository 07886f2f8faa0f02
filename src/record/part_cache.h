// The sparse copy of the archive a repair or an update fetches its parts
// into: each fetched byte at its own offset, the rest a hole, so that the
// parallel reader decodes them from a file as in any unpack. It knows what it
// holds, and fetches what it is asked for and lacks in few requests: the
// stretches it lacks, those close to each other joined into one request (a
// gap costs less than a round trip), a few requests at once.
//
// What it holds is recorded beside it (a resume record of its own,
// parts_record_path, written after the data is flushed), so that a repair or
// an update cut short by a cancel or a lost connection, started again on the
// same version of the archive, goes on from there.
//
// Used from the repair worker thread; fetch_all blocks it for its requests,
// which run on threads of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/byte_ranges.h"
#include "base/error.h"
#include "base/platform.h"
#include "job/job_control.h"
#include "job/progress_meter.h"
#include "net/range_transport.h"
#include "net/remote_archive.h"
#include "sevenz/archive.h"

namespace launcher {

// A gap between two stretches to fetch that is at most this long is fetched
// with them: on a player's line it costs less than the round trip of a
// request of its own.
inline constexpr std::uint64_t JOIN_GAP = 256 * 1024;

// [first, end) of the archive.
using ArchiveSpan = std::pair<std::uint64_t, std::uint64_t>;

class PartCache {
public:
    // Creates `path` anew, empty, below `owned_root` (never through a link;
    // base/platform.h); its parts come from `transport`. `meter` (may be
    // null) is shown the bytes fetched against `total`, or against the
    // bytes fetched once they pass it; it outlives the cache.
    static Result<std::unique_ptr<PartCache>> create(const std::filesystem::path& owned_root,
                                                     const std::filesystem::path& path, RemoteArchive archive,
                                                     JobControl control,
                                                     std::shared_ptr<const RangeTransport> transport,
                                                     ProgressMeter* meter, std::uint64_t total);
    // The same, but a copy at `path` whose parts record names this very
    // version of the archive is kept with the parts it records (and they
    // count as fetched); every fetch then moves the record on.
    static Result<std::unique_ptr<PartCache>> resume_or_create(const std::filesystem::path& owned_root,
                                                               const std::filesystem::path& path,
                                                               RemoteArchive archive, JobControl control,
                                                               std::shared_ptr<const RangeTransport> transport,
                                                               ProgressMeter* meter, std::uint64_t total);
    // The bytes a kept copy held when it was opened.
    std::uint64_t kept() const { return kept_; }

    // Fetches what of `spans` is not held yet (see above).
    Result<> fetch_all(std::span<const ArchiveSpan> spans);

    // Whether every byte of [first, end) (cut at the archive's end) is held.
    bool holds(std::uint64_t first, std::uint64_t end) const;

    // The held bytes as a source (holes read as zeros; it ends where the
    // last fetched part ends). Valid until the next fetch.
    const sevenz::ByteSource& source() const { return *reader_; }

    const RemoteArchive& archive() const { return archive_; }
    std::uint64_t fetched() const { return fetched_; }
    // A fetch failed (as opposed to bytes that did not fit).
    bool transfer_failed() const { return transfer_failed_; }
    const std::filesystem::path& path() const { return path_; }

private:
    PartCache(std::filesystem::path path, RemoteArchive archive, JobControl control,
              std::shared_ptr<const RangeTransport> transport, ProgressMeter* meter, std::uint64_t total,
              platform::FileHandle file, std::unique_ptr<sevenz::FileSource> reader)
        : path_(std::move(path)), archive_(std::move(archive)), control_(std::move(control)),
          transport_(std::move(transport)), meter_(meter), total_(total), file_(std::move(file)),
          reader_(std::move(reader)) {}

    // The requests for what of `spans` is missing, near ones joined.
    std::vector<ArchiveSpan> requests_for(std::span<const ArchiveSpan> spans) const;
    // Each of `requests` on threads of their own; `arrived` is what came,
    // also of the requests that failed, and `whole` what is in the file
    // of each request (all of it, or the start of one that failed).
    Result<> fetch_at_once(std::span<const ArchiveSpan> requests, std::uint64_t& arrived,
                           std::vector<ArchiveSpan>& whole);
    // The parts record moved on to what is held (after the file is flushed);
    // a copy that cannot keep one is only not resumed.
    void keep_record();
    // The request for [first, end) into the file at its place (a ranged
    // part); `on_written` hears each write's size. Any thread.
    Result<> fetch_into_file(std::uint64_t first, std::uint64_t end, std::function<void(std::uint64_t)> on_written) const;
    // `spans` are whole in the file: held, and the reader opened anew.
    Result<> now_held(std::span<const ArchiveSpan> spans);
    // Shows the meter `fetched` bytes at once.
    void show_fetched(std::uint64_t fetched);

    std::filesystem::path path_;
    RemoteArchive archive_;
    JobControl control_;
    std::shared_ptr<const RangeTransport> transport_;
    ProgressMeter* meter_;
    std::uint64_t total_;
    platform::FileHandle file_;
    std::unique_ptr<sevenz::FileSource> reader_;
    ByteRanges held_;
    std::filesystem::path owned_root_;  // set when the parts are recorded
    std::uint64_t kept_ = 0;
    std::uint64_t fetched_ = 0;
    bool transfer_failed_ = false;
};

}  // namespace launcher
