// The mark of an unfinished unpack: a small file in the install folder's
// cache, written before the first entry and removed only after the last.
//
// An unpack that failed, was cancelled or died with the process leaves files
// that look like a game (system/l2.exe may exist, even empty); while the mark
// is there the folder counts as not installed, so the launcher offers to
// install again instead of "Play". An installation without the mark
// (finished, adopted or copied) is untouched. Any thread may call these.
//
// The mark also names the files the begun unpacks were to write, one a line
// after its first. An unpack cut short may be of another version of the
// archive than the one the folder ends up with (the server published a new
// one meanwhile): the job that finishes removes those of the names its own
// archive does not have, so that no file of the older version is left.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "base/error.h"
#include "job/install_files.h"

namespace launcher {

// The most of a mark that is read back for its names: a longer one (never
// written by the launcher) still counts as a mark, naming nothing.
inline constexpr std::uintmax_t MAX_UNPACK_MARK_BYTES = 64ull << 20;

// Writes the mark and flushes it to disk (the cache folder must exist). It
// names `files` (relative to the install folder) and those a mark already
// there names: an earlier unpack's files stay the launcher's to clear.
Result<> mark_unpack_started(const std::filesystem::path& install_dir,
                             std::span<const std::filesystem::path> files = {});

// Removes the mark; a mark that is not there is no error.
Result<> mark_unpack_finished(const std::filesystem::path& install_dir);

// True while the mark is in `install_dir` (a link in its place is no mark).
bool unpack_incomplete(const std::filesystem::path& install_dir);

// The files the mark names, relative to the install folder; nothing without
// a mark. The mark lies in a folder any program may write, so a name that
// would lead outside the install folder, or that Windows cannot hold, is
// dropped, as an archive's would be.
std::vector<std::filesystem::path> files_named_by_unpack_mark(const std::filesystem::path& install_dir);

}  // namespace launcher
