// The data half of the unpack: every file with data of an archive opened by
// the launcher's own 7z reader, decoded on a pool of threads (one task per
// LZMA2 segment or per other folder, the longest first: decode_schedule.h)
// and written straight into the target files at their offsets. Each file's
// CRC is checked, also when its pieces came from several tasks. A task holds
// one file open at a time, so the open files stay far below the system's
// limit however many parts an archive has.
//
// decode_entries is called on the install worker thread; it starts and joins
// the pool itself (as many threads as the system grants, one at least), and
// gives every progress count from the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "base/error.h"
#include "job/job_control.h"
#include "job/progress_meter.h"
#include "unpack/unpack_plan.h"
#include "sevenz/archive.h"

namespace launcher {

// At most this much decoder memory at once (dictionaries, models, buffers);
// fewer threads run when the archive's tasks need more.
inline constexpr std::uint64_t UNPACK_MEMORY_BUDGET = std::uint64_t{384} << 20;
inline constexpr unsigned MAX_UNPACK_THREADS = 256;

struct DecodeJob {
    const sevenz::OpenArchive* archive = nullptr;
    // The plan of the archive's listing: its entries with EntryAction::Write
    // are written, into install_dir / target().
    const UnpackPlan* plan = nullptr;
    std::filesystem::path install_dir;
    JobControl control;
    ProgressMeter* meter = nullptr;  // the bytes written, from 0; never null
    unsigned threads = 0;            // 0: one per logical processor
    std::uint64_t memory_budget = UNPACK_MEMORY_BUDGET;
    // Per folder, its segments as scanned when the archive was opened (or
    // why they could not be found, which fails the decode once the folder is
    // needed); null: each folder with something to write is scanned here.
    const std::vector<Result<std::vector<sevenz::FolderSegment>>>* segments = nullptr;
    // Set while the archive's bytes are still arriving (unpack_behind.h):
    // the pool takes its units in the order their packed bytes arrive, and
    // each task asks this for the segment it decodes (where its packed bytes
    // begin), which may block until that is known.
    std::function<Result<sevenz::FolderSegment>(std::uint32_t folder, const sevenz::FolderSegment& planned)>
        locate_segment;
    // With locate_segment: the folders whose bytes are fetched before the
    // rest of the body, whose units the pool takes first.
    std::vector<std::uint32_t> folders_first{};
    // With locate_segment: the source a task's stream reads the archive
    // through (the segment located), in place of the archive's own, so that
    // the unpack behind the download hears how far each task has read.
    std::function<std::unique_ptr<sevenz::ByteSource>(std::uint32_t folder, const sevenz::FolderSegment& located)>
        task_source;
    // Hears each file whose data is all written and whose CRC holds (its
    // index in the plan's entries), from the thread that wrote its last
    // piece, as soon as that piece is written.
    std::function<void(std::size_t entry)> file_checked;
};

struct DecodeOutcome {
    std::uint64_t done = 0;
    unsigned threads = 0;  // how many ran
    std::size_t tasks = 0;
};

// Decodes and writes. Returns early without error when cancelled (the caller
// reports "cancelled"); the error is the text for "unpacking failed: {}".
Result<DecodeOutcome> decode_entries(const DecodeJob& job);

}  // namespace launcher
