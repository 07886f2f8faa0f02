// Where the decoders start in an archive whose bytes are still arriving
// (unpack_behind.h). The unpack is planned from the header alone, before the
// packed data is there, so each folder that is LZMA2 alone is cut where
// 7-Zip's encoder on several threads restarts the dictionary: every
// lzma2_block_size (unpack_plan.h) of output. A thread of its own walks the
// chunk headers as the bytes arrive (sevenz::scan_lzma2 on the arriving
// archive) and confirms each cut with the packed offset a decoder starts at.
// A cut the scan passes without a restart there (an archive packed on fewer
// threads, or by another program) fails the task that waits for it, and the
// unpack then runs once the download is over, as without ranges.
//
// Made and destroyed on one thread; locate() may be called on any. The
// destructor ends the scan's wait for bytes at once and joins it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "unpack/arriving_archive.h"
#include "job/job_control.h"
#include "sevenz/archive.h"

namespace launcher {

// The planned segments of every folder: cut as above for a folder that is
// LZMA2 alone (their costs estimated from their share of the packed bytes,
// none located yet), one for the whole folder otherwise or when the header
// claims more than a few thousand cuts.
std::vector<sevenz::FolderSegment> planned_segments(const sevenz::Header& header, std::uint32_t folder);

// What an earlier attempt's scan of a folder leaves a continued unpack
// (after a kill): the folder is not read again at all (`skip`: every file of
// it is whole), or the restarts it found there, the scan going on from the
// last of them. The restarts come from a record (outside input): they must
// be planned cuts of the folder, inside its packed bytes, in order.
struct ScanSeed {
    bool skip = false;
    std::map<std::uint64_t, std::uint64_t> restarts;  // output offset -> packed offset in the file
};

class SegmentWatch {
public:
    // `header` and `archive` must outlive the watch; the scan starts here,
    // on a thread of its own, with the folders of `first` (fetched before
    // the rest), then the others in the archive's order. Fails when that
    // thread cannot be started.
    // `seeds`, when not empty, one per folder.
    static Result<std::unique_ptr<SegmentWatch>> start(const sevenz::Header& header, const ArrivingArchive& archive,
                                                       JobControl control, std::vector<std::uint32_t> first = {},
                                                       std::vector<ScanSeed> seeds = {});
    // The restarts the scan has found in `folder` so far (seeded ones too).
    std::map<std::uint64_t, std::uint64_t> restarts(std::uint32_t folder) const;

    // The segments of `folder`, as sevenz::folder_segments finds them, once
    // its scan is over (blocks until then): what the scan found, and before
    // a seeded scan's start the stretches between the seeded restarts (their
    // LZMA-coded bytes taken as their packed size). For the install record of
    // an archive whose bytes can no longer be scanned.
    Result<std::vector<sevenz::FolderSegment>> segments(std::uint32_t folder) const;
    ~SegmentWatch();
    SegmentWatch(const SegmentWatch&) = delete;
    SegmentWatch& operator=(const SegmentWatch&) = delete;

    // The segment a task decodes, located: `planned` (one of
    // planned_segments(folder)) with the packed bytes it starts at, once the
    // scan has found them; a whole folder of other coders as planned. Blocks
    // until then; fails when the cut is not a restart, the scan failed, or
    // the job was cancelled.
    Result<sevenz::FolderSegment> locate(std::uint32_t folder, const sevenz::FolderSegment& planned) const;

    // How far the scan has walked the packed bytes of `folder`: every chunk
    // header before the offset returned is read (the folder's end once its
    // scan is done, its start before that begins).
    std::uint64_t scanned_to(std::uint32_t folder) const;
    // Whether the scan is under way and not waiting for bytes still to come:
    // it will find more places for the decoders to start from.
    bool scanning_bytes_there() const;

private:
    struct Scanned {
        std::map<std::uint64_t, std::uint64_t> restarts;  // output offset -> packed offset in the file
        std::uint64_t settled = 0;                          // every restart below it has been heard
        bool done = false;
        std::optional<Error> error;
        bool skip = false;
        std::uint64_t from_output = 0;            // where the scan began
        std::vector<sevenz::Lzma2Segment> found;  // what it found from there
    };
    SegmentWatch(const sevenz::Header& header, const ArrivingArchive& archive, JobControl control);
    void scan(std::vector<std::uint32_t> first);
    void scan_folder(std::uint32_t f);
    void scan_reads(std::uint64_t offset, std::uint64_t end);
    void scan_read_done();
    class ScanSource;

    const sevenz::Header& header_;
    const ArrivingArchive& archive_;
    const JobControl control_;
    // The scan's own part of the job's control, which the destructor stops:
    // the scan's reads wait on it.
    const JobControl scan_control_;
    std::unique_ptr<sevenz::ByteSource> source_;
    mutable Mutex mutex_;
    mutable JobCondition changed_;
    std::vector<Scanned> folders_ GUARDED_BY(mutex_);
    // The folder being scanned, and the offset of the scan's latest read.
    std::uint32_t scanning_ GUARDED_BY(mutex_) = UINT32_MAX;
    std::uint64_t scan_read_ GUARDED_BY(mutex_) = 0;
    bool scan_waits_ GUARDED_BY(mutex_) = false;
    bool scan_over_ GUARDED_BY(mutex_) = false;
    std::jthread thread_;
};

}  // namespace launcher
