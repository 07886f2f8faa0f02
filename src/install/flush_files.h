// The client's files flushed to disk before the unpack mark goes: a power
// cut after a cleared mark must not leave empty or short files that count
// as installed. The write-back of a decode goes through the page cache, so
// without this the mark's removal could reach the disk before the files.
//
// Plain functions on the calling job's thread.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace launcher {

// Every regular file below `install_dir` (links not followed, the cache
// folder left out) flushed to disk. A file that cannot be opened for it
// (the player's read-only file, one the game holds) is logged and skipped;
// a flush that fails is the error.
Result<> flush_client_files(const std::filesystem::path& install_dir);

}  // namespace launcher
