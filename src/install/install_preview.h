// What an install would take, known before Install is pressed: the archive's
// length and its unpacked size, from the same first request every job makes
// (the probe of net/archive_probe.h) and the archive's header read by ranges,
// and the free space where it would go. A server that does not serve ranges,
// or does not answer, gives no preview: the screen then shows nothing rather
// than a guess.
//
// preview_install blocks the calling thread for a few small requests; any
// thread (the screen runs it on a Background of its own).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "job/job_control.h"
#include "net/https_transfer.h"

namespace launcher {

struct InstallPreview {
    std::uint64_t archive_size = 0;  // the whole archive, as the server states it
    std::uint64_t unpacked = 0;      // the client's files, as its header states them
    // Free for this user on the volume of the install folder; none when the
    // system cannot say.
    std::optional<std::uint64_t> free;
    bool operator==(const InstallPreview&) const = default;
};

// Asks the server at `url` for the archive's start and header; none (logged)
// when it cannot be asked or its answer does not say.
std::optional<InstallPreview> preview_install(const std::string& url, const std::filesystem::path& install_dir,
                                              const HttpsOptions& options, const JobControl& control);

// The line under the install path: "135.6 MB to download · 435.6 MB on disk ·
// 50.1 GB free", with `kept` bytes of an earlier download taken off what is
// left to download, and without the free space when it is unknown.
std::string preview_text(const InstallPreview& preview, std::uint64_t kept = 0);

}  // namespace launcher
