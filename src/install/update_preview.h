// What an update of an install of one archive to the next will cost its
// players, worked out before the next one is published: the requests and
// bytes the update's own steps (the probe, the header read by ranges, the
// plan and its fetch in rounds) make when the new archive's bytes come from
// the file itself rather than a server, on an install that holds the old
// archive's files intact.
//
// Blocks the calling thread while it reads both archives; any thread. The
// fetched parts go into a temporary folder that is removed before it
// returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace launcher {

struct UpdatePreview {
    std::uint64_t archive_size = 0;  // of the new archive
    bool same_archive = false;       // the new one is the old one
    // Everything the update fetches, and in how many requests.
    std::uint64_t download_bytes = 0;
    std::uint64_t requests = 0;
    // Of those, the start and the header; the rest are the parts.
    std::uint64_t header_bytes = 0;
    std::uint64_t header_requests = 0;
    // What the plan guessed before it fetched (the figure the launcher's
    // screen shows as "Update available").
    std::uint64_t planned_bytes = 0;
    // Entry names as the archives hold them.
    std::vector<std::string> changed, added, removed;
    std::uint64_t write_bytes = 0;  // of the changed and added files
};

Result<UpdatePreview> preview_update(const std::filesystem::path& old_archive,
                                     const std::filesystem::path& new_archive);

}  // namespace launcher
