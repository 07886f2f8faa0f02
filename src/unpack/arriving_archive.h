// The archive file while its body is still being downloaded into it, in a
// few ranges each written in order: which of its bytes the download has
// written, and a byte source over it whose reads wait until the bytes they
// ask for are in the file, so that an unpack can run behind the download
// (unpack_behind.h).
//
// The download's thread tells it of every step (written) and of the end:
// the body whole (complete) or the download over without it (fail). A read
// that waits fails once the job is cancelled, once the download failed, or
// once the file starts again (another version of the archive arrives in its
// place: restart); a cancel ends every such wait at once. Reads and waits
// may come from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/byte_ranges.h"
#include "base/mutex.h"
#include "job/job_control.h"
#include "sevenz/decode.h"

namespace launcher {

// Why an unpack of an archive that started again from byte 0 fails.
inline constexpr std::string_view ARCHIVE_CHANGED_TEXT = "the archive on the server changed while it was downloaded";

class ArrivingArchive {
public:
    // `size`: the archive's length, as its server states it.
    ArrivingArchive(std::filesystem::path path, std::uint64_t size, JobControl control);

    // The file's bytes [begin, end) are written and handed to the system.
    void written(std::uint64_t begin, std::uint64_t end);
    // The file starts again from byte 0: waiting reads fail with
    // ARCHIVE_CHANGED_TEXT.
    void restart();
    // The body is whole: every read is served from the file.
    void complete();
    // The download ended without the whole body (or the unpack no longer
    // waits for it): waiting reads fail with `why`.
    void fail(Error why);

    // Whether the file's bytes [begin, end) are there now (a read of them
    // would not wait).
    bool holds(std::uint64_t begin, std::uint64_t end) const;
    // Waits until the file's bytes [begin, end) are there. Fails as above.
    Result<> wait_for(std::uint64_t begin, std::uint64_t end) const;
    // The same for a waiter that answers to `part`, a part of the job's
    // control (JobControl::part) that its owner may stop alone: that stop
    // fails the wait too, as "the unpack no longer waits for the download".
    Result<> wait_for(std::uint64_t begin, std::uint64_t end, const JobControl& part) const;

    std::uint64_t size() const { return size_; }
    const std::filesystem::path& path() const { return path_; }

    // A byte source over the file whose reads wait as wait_for does (for
    // `part`, when given); it opens the file at its first read and must not
    // outlive this object.
    std::unique_ptr<sevenz::ByteSource> source() const;
    std::unique_ptr<sevenz::ByteSource> source(JobControl part) const;

private:
    const std::filesystem::path path_;
    const std::uint64_t size_;
    const JobControl control_;
    mutable Mutex mutex_;
    mutable JobCondition changed_;
    ByteRanges written_ GUARDED_BY(mutex_);
    bool complete_ GUARDED_BY(mutex_) = false;
    std::optional<Error> failure_ GUARDED_BY(mutex_);
};

}  // namespace launcher
