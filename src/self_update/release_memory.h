// What the self-update keeps between starts, in a small file of its own
// beside launcher.json (launcher-release.json): the validator of the release
// file it fetched last and that file's signed text, so that the next check
// asks "changed since?" and a 304 still knows the release; and the SHA-256
// of every new launcher that was put back because it never confirmed its
// start, so that the same file is never tried again.
//
// The file is outside input like any other: one that cannot be read or does
// not fit is as good as none (logged), and the release text in it is
// verified again each time it is used. Read and written on the self-update
// check's thread, and by the start's roll back on the main thread, never at
// once (the roll back runs before the check starts).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/archive_validator.h"
#include "self_update/crypto.h"

namespace launcher {

inline constexpr std::string_view RELEASE_MEMORY_FILE_NAME = "launcher-release.json";
inline constexpr std::size_t MAX_REFUSED_LAUNCHERS = 32;

struct ReleaseMemory {
    // Of the release file that was fetched and verified last.
    std::string url;
    ArchiveValidator validator;
    std::string release_file;
    // Launchers that were rolled back, newest last.
    std::vector<Sha256> refused;

    bool operator==(const ReleaseMemory&) const = default;
};

// The memory in `file`; an empty one when there is none or it cannot be
// read (logged).
ReleaseMemory load_release_memory(const std::filesystem::path& file);
Result<> save_release_memory(const std::filesystem::path& file, const ReleaseMemory& memory);

// Adds `launcher` to the refused ones (the oldest drop out past
// MAX_REFUSED_LAUNCHERS) and saves the file.
Result<> refuse_launcher(const std::filesystem::path& file, const Sha256& launcher);

}  // namespace launcher
