// The mark of an unfinished unpack: a small file in the install folder's
// cache, written before the first entry and removed only after the last.
//
// An unpack that failed, was cancelled or died with the process leaves files
// that look like a game (system/l2.exe may exist, even empty); while the mark
// is there the folder counts as not installed, so the launcher offers to
// install again instead of "Play". An installation without the mark
// (finished, adopted or copied) is untouched. Any thread may call these.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "job/install_files.h"

namespace launcher {

// Writes the mark and flushes it to disk (the cache folder must exist).
Result<> mark_unpack_started(const std::filesystem::path& install_dir);

// Removes the mark; a mark that is not there is no error.
Result<> mark_unpack_finished(const std::filesystem::path& install_dir);

// True while the mark is in `install_dir` (a link in its place is no mark).
bool unpack_incomplete(const std::filesystem::path& install_dir);

}  // namespace launcher
