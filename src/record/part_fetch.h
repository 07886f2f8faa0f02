// The packed parts of the archive at the URL fetched by ranges into a sparse
// copy of the archive (its bytes at their own offsets, the rest a hole), so
// that the parallel reader decodes them from a file as in any unpack; and a
// folder's plan (update_plan.h) carried out: its needed pieces fetched, its
// unknown stretches walked or placed, and the segments of the folder in the
// new archive worked out and checked.
//
// Runs on the repair worker thread and blocks it for every fetch; every
// fetch builds its own HTTPS client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/platform.h"
#include "base/byte_ranges.h"
#include "net/https_transfer.h"
#include "job/job_control.h"
#include "job/progress_meter.h"
#include "net/remote_archive.h"
#include "record/update_plan.h"
#include "sevenz/archive.h"
#include "sevenz/header_bytes.h"

namespace launcher {

class PartCache {
public:
    // Creates `path` anew, empty, below `owned_root` (never through a link;
    // base/platform.h). `meter` (may be null) is shown the bytes
    // fetched against `total`, or against the bytes fetched once they pass
    // it; it outlives the cache.
    static Result<std::unique_ptr<PartCache>> create(const std::filesystem::path& owned_root,
                                                     const std::filesystem::path& path, RemoteArchive archive,
                                                     JobControl control, HttpsOptions options, ProgressMeter* meter,
                                                     std::uint64_t total);

    // Fetches whatever of [first, end) is not held yet.
    Result<> fetch(std::uint64_t first, std::uint64_t end);
    // The same for several ranges, a few requests at once (on threads of
    // its own; the progress goes out from the calling one).
    Result<> fetch_all(std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges);

    // Walks the LZMA2 chunk headers from `offset` (a dictionary reset) until
    // `unpacked` bytes of output, fetching the bytes as it goes (first about
    // `estimate`, then in small steps), never past `limit`. Returns where
    // the walk ended (the offset after its last chunk).
    Result<std::uint64_t> walk(std::uint64_t offset, std::uint64_t unpacked, std::uint64_t limit, std::uint64_t estimate);

    // Whether the archive's byte at `offset` starts an LZMA2 chunk that
    // resets the dictionary (fetched when not held).
    Result<bool> resets_at(std::uint64_t offset);

    // The held bytes as a source (holes read as zeros; it ends where the
    // last fetched part ends). Valid until the next fetch.
    const sevenz::ByteSource& source() const { return *reader_; }

    std::uint64_t fetched() const { return fetched_; }
    // A fetch failed (as opposed to bytes that did not fit).
    bool transfer_failed() const { return transfer_failed_; }
    const std::filesystem::path& path() const { return path_; }

private:
    PartCache(std::filesystem::path path, RemoteArchive archive, JobControl control, HttpsOptions options,
              ProgressMeter* meter, std::uint64_t total, platform::FileHandle file,
              std::unique_ptr<sevenz::FileSource> reader)
        : path_(std::move(path)), archive_(std::move(archive)), control_(std::move(control)),
          options_(std::move(options)), meter_(meter), total_(total), file_(std::move(file)),
          reader_(std::move(reader)) {}

    // Appends the stretches of [first, end) that are not held yet.
    void add_missing(std::uint64_t first, std::uint64_t end,
                     std::vector<std::pair<std::uint64_t, std::uint64_t>>& missing) const;
    // One request for [first, end), its progress sent from this thread.
    Result<> fetch_range(std::uint64_t first, std::uint64_t end);
    // Requests for each of `missing` on threads of their own.
    Result<> fetch_at_once(std::span<const std::pair<std::uint64_t, std::uint64_t>> missing, std::uint64_t& arrived);
    // The request for [first, end) into the file at its place (a ranged
    // part); `on_written` hears each write's size. Any thread.
    Result<> fetch_into_file(std::uint64_t first, std::uint64_t end, std::function<void(std::uint64_t)> on_written) const;
    // `ranges` are whole in the file: held, and the reader opened anew.
    Result<> now_held(std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges);
    // Shows the meter `fetched` bytes at once.
    void show_fetched(std::uint64_t fetched);

    std::filesystem::path path_;
    RemoteArchive archive_;
    JobControl control_;
    HttpsOptions options_;
    ProgressMeter* meter_;
    std::uint64_t total_;
    platform::FileHandle file_;
    std::unique_ptr<sevenz::FileSource> reader_;
    ByteRanges held_;
    std::uint64_t fetched_ = 0;
    bool transfer_failed_ = false;
};

// Carries out one folder's plan against the archive of `header`: fetches its
// needed pieces, and returns the folder's segments in that archive (for the
// decode and the new record). A folder whose pieces do not fit the archive
// (a derived start without a dictionary reset, sizes that do not end at the
// folder's end, a fetched piece whose chunks do not add up) is fetched whole
// and scanned, when needed, or recorded as one segment, when not.
Result<std::vector<sevenz::FolderSegment>> fetch_folder(const sevenz::Header& header, const FolderUpdate& folder,
                                                        PartCache& cache);

}  // namespace launcher
