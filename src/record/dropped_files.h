// The files of an older install that a newer archive has no more: those the
// old install record names and the new header does not. An update removes
// them before its mark goes, whether it mended in place or fell back to a
// whole install, so that the folder is what a fresh install of the new
// archive leaves (the player's own files, which no record names, stay).
//
// Plain functions on the calling job's thread.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "record/install_record.h"
#include "sevenz/archive.h"

namespace launcher {

struct DroppedFiles {
    std::vector<std::filesystem::path> files;
    std::vector<std::filesystem::path> folders;  // deepest first: removed when they are left empty
};

// What `record`'s install holds that `header` does not, compared as Windows
// compares names.
DroppedFiles dropped_files(const sevenz::Header& header, const InstallRecord& record);

// Of `files` (relative to the install folder; those an unfinished unpack's
// mark names) those `header` does not have, and their folders.
DroppedFiles files_not_in(const sevenz::Header& header, std::span<const std::filesystem::path> files);

// Those files removed from `install_dir` (only regular files, never through a
// link), each said in the log; then their folders where left empty.
void remove_dropped(const std::filesystem::path& install_dir, const DroppedFiles& dropped);

}  // namespace launcher
