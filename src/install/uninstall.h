// Taking an install away: what the launcher put into an install folder, as
// its install record names it, removed, and nothing else. The files of the
// record go (whatever the player did to them), then the folders they were in
// once empty, the cache, the record and the folder's lock file; a file the
// player added, and the folder that holds it, stay.
//
// Runs on the calling thread under the folder's lock (folder_lock.h), so it
// never pulls files from under a running job. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "base/error.h"

namespace launcher {

struct UninstallReport {
    std::size_t files_removed = 0;
    std::size_t folders_removed = 0;
    // What stays in the folder, relative to it: files and links the
    // launcher did not put there (and of its own, any it could not remove).
    std::vector<std::filesystem::path> left;
    // The install folder itself went: nothing was left in it.
    bool folder_removed = false;
};

// Fails when the folder has no install record that can be read (nothing says
// which files are the launcher's), or another job holds it; a file that
// cannot be removed is logged and listed as left.
Result<UninstallReport> uninstall(const std::filesystem::path& install_dir);

}  // namespace launcher
