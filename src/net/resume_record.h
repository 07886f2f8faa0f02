// The record that lets a later download continue a partial archive: a small
// file beside it ("client.7z.resume") naming the URL, the version of the
// archive there (its size and validator) and which of the file's bytes are
// known to be on the disk: its first `length`, and a few ranges past them
// (a body fetched out of order, a part the unpack wanted early). The next
// start reads it as outside input: every field is checked, and a record that
// does not hold up is no record.
//
// The record only ever names bytes that reached the disk: the
// archive is flushed to the disk before the record moves on, and the record
// itself is written to a new file, flushed, and renamed over the old one, so
// neither a kill nor a power cut leaves a record that promises more than is
// there. RecordKeeper does that as the body arrives, on a thread of its own,
// so that the network never waits for the disk.
//
// The functions may be called on any thread; a RecordKeeper is driven from
// one thread (the download's) and runs one of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/platform.h"
#include "base/byte_ranges.h"
#include "job/install_files.h"

namespace launcher {

// Bytes [begin, end) of the archive.
struct HeldRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    bool operator==(const HeldRange&) const = default;
};

struct ResumeRecord {
    std::string url;
    std::uint64_t size = 0;
    std::string validator;
    // The archive file's first `length` bytes are the archive's.
    std::uint64_t length = 0;
    // And so are these, past the first `length`: in order, none empty,
    // touching another or the first `length`.
    std::vector<HeldRange> also{};
    bool operator==(const ResumeRecord&) const = default;
};

// A record holds at most this many ranges past its length.
inline constexpr std::size_t MAX_RECORD_RANGES = 16;

// `record` with bytes [begin, end) held too (merged with what it holds).
void hold_range(ResumeRecord& record, std::uint64_t begin, std::uint64_t end);
// `record` cut to what a record may name: of more than MAX_RECORD_RANGES
// ranges past its length, the largest (it then names less, which stays true).
void keep_largest_ranges(ResumeRecord& record);
// The record's ranges, the first `length` bytes among them, as one set.
ByteRanges held_ranges(const ResumeRecord& record);
// The ranges of the archive the record does not hold, in order.
std::vector<HeldRange> missing_ranges(const ResumeRecord& record);
// How many of the archive's bytes the record holds.
std::uint64_t held_bytes(const ResumeRecord& record);

// A record file is at most this long; anything longer is not one.
inline constexpr std::size_t MAX_RECORD_SIZE = 4096;
// The longest URL a record holds.
inline constexpr std::size_t MAX_RECORD_URL_SIZE = 2048;
// The longest validator; servers send tens of characters.
inline constexpr std::size_t MAX_RECORD_VALIDATOR_SIZE = 512;

// Whether the record can be written and read back: an https URL and a
// validator of printable ASCII within their limits, a length within the size,
// and at most MAX_RECORD_RANGES ranges past it in their order, within the size.
Result<> check_resume_record(const ResumeRecord& record);

// The record's text, and back. Parsing fails, saying why, on anything but
// the exact form that resume_record_text writes (a checksum over it
// included) with fields that pass check_resume_record.
std::string resume_record_text(const ResumeRecord& record);
Result<ResumeRecord> parse_resume_record(std::string_view text);

// The record at `path`: none when there is no file; an error when it cannot
// be read or does not hold up.
Result<std::optional<ResumeRecord>> read_resume_record(const std::filesystem::path& path);

// `owned_root` below: the folder the launcher owns the record in (the
// install folder), below which nothing is written or removed through a link
// (base/platform.h); empty for the path an operator named.

// Replaces the record at `path` (a new file flushed to the disk, then renamed
// over it). The error is "cannot write {path}: ...".
Result<> write_resume_record(const std::filesystem::path& path, const ResumeRecord& record,
                             const std::filesystem::path& owned_root = {});

// Removes the record; one that is not there is fine.
Result<> remove_resume_record(const std::filesystem::path& path, const std::filesystem::path& owned_root = {});

// Moves a written record on behind the archive's data, as one range of the
// file is written from its `begin` (the record's length, when the range
// continues the file's first bytes; a range past them otherwise): each time
// RECORD_STEP more bytes were written, and once a RECORD_INTERVAL when fewer
// were, it flushes the archive to the disk and then writes the record with
// the length written before the flush. Should the disk fall behind by more
// than MAX_LAG, the writer waits for it: a kill never costs more than that.
class RecordKeeper {
public:
    static constexpr std::uint64_t RECORD_STEP = 2 * 1024 * 1024;
    static constexpr std::uint64_t MAX_LAG = 2 * RECORD_STEP;
    static constexpr std::chrono::milliseconds RECORD_INTERVAL{1000};

    // `record` has been written to `path` already; the range being written
    // starts at `begin`. Fails when the archive cannot be opened for the
    // flushes or the keeper's thread cannot start.
    static Result<std::unique_ptr<RecordKeeper>> start(const std::filesystem::path& archive,
                                                       const std::filesystem::path& path, ResumeRecord record,
                                                       std::uint64_t begin,
                                                       const std::filesystem::path& owned_root = {});
    ~RecordKeeper();
    RecordKeeper(const RecordKeeper&) = delete;
    RecordKeeper& operator=(const RecordKeeper&) = delete;

    // The range's bytes up to `end` have been handed to the system (its
    // write buffer is flushed); waits while the record lags more than MAX_LAG
    // behind. Returns the error of the keeper's thread, if it met one.
    Result<> written(std::uint64_t end);
    // Bytes [begin, end) outside the range, which another connection wrote,
    // have been handed to the system too: the next record (after its flush)
    // names them as well.
    void also_hold(std::uint64_t begin, std::uint64_t end);
    // Stops the thread, flushes the archive to the disk and records the range
    // up to `end` (all of it handed to the system) before it returns.
    Result<> settle(std::uint64_t end);

private:
    RecordKeeper(platform::FileHandle archive, std::filesystem::path path, ResumeRecord record, std::uint64_t begin,
                 std::filesystem::path owned_root);
    void run();
    Result<> record(std::uint64_t end, const ByteRanges& also);
    void stop();

    platform::FileHandle archive_;
    std::filesystem::path path_;
    std::filesystem::path owned_root_;
    ResumeRecord record_;
    const std::uint64_t begin_;

    Mutex mutex_;
    std::condition_variable_any wake_;
    std::condition_variable_any caught_up_;
    std::uint64_t written_ GUARDED_BY(mutex_) = 0;
    std::uint64_t recorded_ GUARDED_BY(mutex_) = 0;
    bool stopping_ GUARDED_BY(mutex_) = false;
    ByteRanges also_ GUARDED_BY(mutex_);
    bool also_changed_ GUARDED_BY(mutex_) = false;
    std::optional<Error> error_ GUARDED_BY(mutex_);
    std::jthread thread_;
};

}  // namespace launcher
