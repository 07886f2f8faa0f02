// The unpack step of an install: every entry of the downloaded 7z archive
// written into the install folder, entries whose names would land outside it
// skipped with a warning.
//
// Runs on the install worker thread. The one reader chosen for the archive
// (archive_reader.h: the launcher's own 7z reader, which decodes LZMA2
// segments and folders in parallel and checks every file's CRC, or
// libarchive for coders it lacks) lists it, the plan (unpack_plan.h) decides
// every entry, and this step executes the plan whichever reader decodes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/error.h"
#include "job/job_control.h"
#include "unpack/parallel_decode.h"
#include "job/progress_meter.h"

namespace launcher {

struct UnpackOptions {
    unsigned threads = 0;  // decoding threads; 0: one per logical processor (at most 256)
    std::uint64_t memory_budget = UNPACK_MEMORY_BUDGET;
    // Called with the unpack's plan once the archive has been read and its
    // total checked against the free space, right before the first folder or
    // file is written (never when the unpack fails before that): the install
    // job marks its unpack as begun here. An error ends the unpack as it is.
    std::function<Result<>(const UnpackPlan&)> before_writing;
    // The archive must hold the game (game_files.h): one that does not fails
    // with "the client holds no system/l2.exe; nothing to play" (kind
    // NotAnArchive: it is no game client) before anything is written.
    bool require_game = false;
    // The room for the client was checked already, by the download that this
    // unpack runs behind (whose archive gives back its space as it goes): the
    // unpack does not ask for the room of the whole client again.
    bool room_checked = false;
    // Per entry of the archive: its file is whole and its CRC held in an
    // earlier attempt at this archive (the unpack behind the download, after
    // a kill): it is left as it is, and the unpack writes the others only
    // (unpack_plan.h: narrow_plan). Empty: every entry is written.
    std::vector<bool> kept{};
};

// Unpacks `archive` into `install_dir`. Counts the bytes written on `meter`
// against the plan's total, shown at the start and the end; ends with the
// cancelled error when `control` is cancelled at an entry, during a copy or
// after the last entry.
Result<> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                        const JobControl& control, ProgressMeter& meter, const UnpackOptions& options = {});

class ArchiveReader;
// The same steps with a reader already open (the archive's header read
// before its body has arrived: unpack_behind.h).
Result<> unpack_with_reader(ArchiveReader& reader, const std::filesystem::path& install_dir, const JobControl& control,
                            ProgressMeter& meter, const UnpackOptions& options = {});

struct UnpackPlan;
// The plan's entries but the data, in the archive's order: the skip
// warnings, the folders and the empty files; the reader's decode writes the
// rest. The one entry loop of an unpack, also of a repair's narrowed plan
// (unpack_plan.h: narrow_plan). False when the job was cancelled; the error
// is an I/O error naming its file or folder (or a damaged empty file).
Result<bool> make_plan_entries(const UnpackPlan& plan, const std::filesystem::path& install_dir,
                               const JobControl& control);

}  // namespace launcher
