// The archive's space given back to the volume as the unpack behind the
// download uses its bytes, so that an install needs room for the client and
// a window of the archive, not for both whole (unpack_behind.h).
//
// Bytes that no reader will ask for again are punched out of the cache file
// (platform::punch_hole): within a folder of one packed stream, what a task's
// decoder has read of it (and the segment scan has walked past); of any
// folder, all of it once every file it writes is whole and its CRC holds.
// The 32-byte start header and the end header are never given back: they lie
// outside every folder's packed bytes. The download's writes wait while the
// file holds more than the window of bytes the unpack has not used, unless
// every decoder at work waits for bytes still to come (it is then the
// download that holds the unpack up).
//
// Before each punch the record beside the archive (holes_record.h) is
// written anew: the holes, which of them a continued unpack reads again
// (the parts of folders with files not yet whole, and where the scan goes
// on), the files whole and checked, and the restarts the scan found; so a
// kill leaves what a next attempt needs to go on (unpack_behind.cpp). A punch
// that fails stops the giving back and the waits; the space already given
// back stays given.
//
// written() is called on the download's thread; planned(), the task sources
// and file_checked() from the unpack's threads; the punches run on a thread of
// the object's own, which the destructor joins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/byte_ranges.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/platform.h"
#include "job/job_control.h"
#include "sevenz/archive.h"
#include "sevenz/format.h"
#include "install/holes_record.h"
#include "unpack/arriving_archive.h"
#include "unpack/segment_watch.h"
#include "unpack/unpack_plan.h"

namespace launcher {

// The space comes back this much at a time, at the least (a folder whose
// files are done comes back at once, whatever its size).
inline constexpr std::uint64_t HOLE_STEP = 4ull * 1024 * 1024;

// Whether the archive file beside it was given back in part (its record is
// there), and the record removed with the file it speaks of; `owned_root` as
// for the archive.
bool archive_has_holes(const std::filesystem::path& archive);
void remove_holes_mark(const std::filesystem::path& archive, const std::filesystem::path& owned_root);

// What an earlier attempt's record leaves the giving back of a continued
// one, checked against the archive's header: the holes the file still has,
// the entries kept whole, the restarts found.
struct HolesSeed {
    std::vector<HoleRange> punched;
    std::vector<HoleRange> checked;
    std::vector<ScanRestart> restarts;
};

class CacheHoles {
public:
    // Gives back the space of `archive`'s used bytes (`header` its header,
    // both outliving this), holding at most `window` unused bytes of it on
    // the disk; the file lies below `owned_root` (and is opened for the
    // punches once its first bytes are there). Fails when the thread cannot
    // start.
    static Result<std::unique_ptr<CacheHoles>> start(const sevenz::Header& header, const ArrivingArchive& archive,
                                                     const std::filesystem::path& owned_root, std::uint64_t window,
                                                     JobControl control, HolesSeed seed = {});
    ~CacheHoles();
    CacheHoles(const CacheHoles&) = delete;
    CacheHoles& operator=(const CacheHoles&) = delete;

    // The download wrote bytes [begin, end): waits, as above, before it
    // writes more (unless `wait` is false: bytes already in the file).
    void written(std::uint64_t begin, std::uint64_t end, bool wait = true);

    // The unpack's plan, before its decode starts: which files each folder
    // writes. The segment watch, while set, says how far the scan has read a
    // folder that is LZMA2 alone (nothing past it is given back) and where it
    // found restarts; it is cleared (null) before it goes.
    void planned(const UnpackPlan& plan);
    void watching(const SegmentWatch* watch);

    // The source a task's decoder reads through (DecodeJob::task_source).
    std::unique_ptr<sevenz::ByteSource> task_source(std::uint32_t folder, const sevenz::FolderSegment& located);
    // A file is whole and its CRC holds (DecodeJob::file_checked).
    void file_checked(std::size_t entry);

    // Nothing more waits: the unpack or the download is over. The space of
    // used bytes still comes back until finish().
    void stop_waits();
    // No more bytes are given back (the unpack is over: the file goes, or
    // is read again whole); waits for a punch under way.
    void finish();

    // Whether any byte was given back (the file is no whole archive then).
    bool gave_back() const;
    // The most unused bytes the file held at once, for the log.
    std::uint64_t peak_held() const;

private:
    struct Task {
        std::uint32_t folder = 0;
        std::uint64_t begin = 0;     // where its packed bytes begin
        std::uint64_t read_to = 0;   // every byte before it is read
        std::uint64_t released = 0;  // read_to when the last punches were worked out
        bool in_order = true;        // its reads went forward only (else nothing is given back by them)
        bool waiting = false;        // blocked for bytes still to come
        bool over = false;           // its decoder is done reading
    };
    class TaskSource;

    // The punches worked out at once, and the record that goes before them.
    struct Batch {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        HolesRecord record;
    };
    // Per folder: its planned segments, and per segment the files it writes
    // that are not checked yet.
    struct FolderState {
        std::vector<sevenz::FolderSegment> segments;
        std::vector<std::uint64_t> unchecked;
        std::uint64_t files_left = 0;
        bool done = false;
        std::map<std::uint64_t, std::uint64_t> restarts;  // as the watch last said
    };

    CacheHoles(const sevenz::Header& header, const ArrivingArchive& archive, std::filesystem::path owned_root,
               std::uint64_t window, JobControl control, HolesSeed seed);
    void run();
    Batch due() REQUIRES(mutex_);
    std::uint64_t scan_limit(std::uint32_t folder, std::uint64_t end) const REQUIRES(mutex_);
    std::vector<HoleRange> refetch(const ByteRanges& punched) const REQUIRES(mutex_);
    std::pair<std::size_t, std::size_t> segments_of(std::uint32_t folder, std::uint64_t offset,
                                                    std::uint64_t size) const REQUIRES(mutex_);
    Result<> punch(Batch& batch);
    std::uint64_t held() const REQUIRES(mutex_);
    // A task's reads: before one of [begin, end), and after it.
    void reading(std::uint64_t task, std::uint64_t begin, std::uint64_t end);
    void read_done(std::uint64_t task);
    void task_over(std::uint64_t task);

    const sevenz::Header& header_;
    const ArrivingArchive& archive_;
    const std::filesystem::path owned_root_;
    const std::uint64_t window_;
    const JobControl control_;
    std::optional<platform::FileHandle> file_;  // the punch thread's

    mutable Mutex mutex_;
    JobCondition changed_;
    ByteRanges written_ GUARDED_BY(mutex_);
    ByteRanges punched_ GUARDED_BY(mutex_);
    std::map<std::uint64_t, Task> tasks_ GUARDED_BY(mutex_);
    std::uint64_t next_task_ GUARDED_BY(mutex_) = 0;
    std::vector<FolderState> folders_ GUARDED_BY(mutex_);
    std::vector<std::uint32_t> entry_folder_ GUARDED_BY(mutex_);  // per plan entry with data not yet checked
    std::vector<std::pair<std::uint64_t, std::uint64_t>> entry_span_ GUARDED_BY(mutex_);  // its offset and size
    ByteRanges checked_ GUARDED_BY(mutex_);                        // entry indices
    const SegmentWatch* watch_ GUARDED_BY(mutex_) = nullptr;
    std::uint64_t written_since_ GUARDED_BY(mutex_) = 0;  // bytes written since the punches were last worked out
    bool planned_ GUARDED_BY(mutex_) = false;
    bool dirty_ GUARDED_BY(mutex_) = false;
    bool stopped_ GUARDED_BY(mutex_) = false;
    bool waits_over_ GUARDED_BY(mutex_) = false;
    bool failed_ GUARDED_BY(mutex_) = false;
    std::optional<std::array<std::uint8_t, 32>> start_;  // the punch thread's: the archive's first bytes
    bool gave_back_ GUARDED_BY(mutex_) = false;
    std::uint64_t peak_ GUARDED_BY(mutex_) = 0;
    std::jthread thread_;
};

}  // namespace launcher
