// The launcher's own files in an install folder (job/install_files.h) as a
// job finds them when it starts and leaves them when it ends.
//
// The folder is the player's: any program can put a FIFO, a socket or a
// device where the launcher keeps its archive, resume record, mark or
// record. Opening one of those would block for ever (a FIFO waits for its
// other end), so a job looks first, without following links, and refuses
// such a folder in words. A link stays the link layer's business.
//
// A job killed after its last write leaves its mark (and maybe the next
// record's temporary file) behind although every file holds: the repair that
// finds nothing to fetch clears them with clear_unfinished_job.
//
// Plain functions on the calling job's thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "sevenz/archive.h"

namespace launcher {

// Fails, naming the file, when `path` is there as a FIFO, a socket or a
// device: "PATH is a FIFO, where the launcher keeps KEPT of its own; remove
// it and try again". Nothing is opened.
Result<> refuse_unplain_file(const std::filesystem::path& path, std::string_view kept);

// The same for each of the launcher's own files in `install_dir`: the
// record and its temporary file, the cache folder, the archive, its resume
// record and the unpack mark.
Result<> refuse_unplain_own_files(const std::filesystem::path& install_dir);

// True when the last job in `install_dir` did not finish: its unpack mark or
// the next record's temporary file is there.
bool unfinished_job_left(const std::filesystem::path& install_dir);

// The files an unfinished unpack's mark names that `header`'s client does
// not have removed (a version of the archive begun before this one was),
// each said in the log; called before the mark goes.
void remove_files_of_other_unpacks(const std::filesystem::path& install_dir, const sevenz::Header& header);

// For a folder whose files all hold those of `header`: the files of other
// unpacks under the mark removed, the written files flushed, the stray
// temporary record removed, then the mark (and the cache folder, when that
// leaves it empty); the folder counts as installed again.
Result<> clear_unfinished_job(const std::filesystem::path& install_dir, const sevenz::Header& header);

}  // namespace launcher
