// An update's new files, unpacked into a folder of the cache first and moved
// into place only once every one of them has unpacked and passed its CRC.
//
// Until the move the older client is untouched and playable, and its record
// still describes it: an update whose new files do not unpack (a server that
// publishes a damaged archive) leaves the folder as it found it. The move is
// a rename of each file within the install folder's volume, under the unpack
// mark; a job killed during it leaves "not installed", which the next repair
// mends. Plain functions on the calling job's thread.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "unpack/unpack_plan.h"

namespace launcher {

// The empty staging folder (one an earlier job left is cleared first).
Result<std::filesystem::path> begin_staging(const std::filesystem::path& install_dir);

// The files and folders of `plan`, unpacked below the staging folder, moved
// to their places in `install_dir` (a folder or a link where a file goes is
// removed first, never followed); then the staging folder goes.
Result<> move_staged_into_place(const std::filesystem::path& install_dir, const UnpackPlan& plan);

// The staging folder and all in it removed (after a failed unpack).
void discard_staging(const std::filesystem::path& install_dir);

}  // namespace launcher
