// How much of an earlier download of the client is kept in an install
// folder's cache and will be continued: what the resume record beside the
// partial archive says (net/resume_record.h), for the archive at the URL the
// next install downloads. A record of another URL, one that does not hold up,
// or an archive file shorter than the record claims keeps nothing: the next
// download starts again from byte 0.
//
// Reads two small facts from the disk; any thread (the screen asks on the
// GUI thread when the folder or the job's end changes, never per frame).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace launcher {

struct KeptDownload {
    std::uint64_t kept = 0;  // bytes of the archive on the disk
    std::uint64_t size = 0;  // the archive's length
    bool operator==(const KeptDownload&) const = default;
};

// The kept part of the download of `url` into `install_dir`; none when
// nothing is kept.
std::optional<KeptDownload> kept_download(const std::filesystem::path& install_dir, const std::string& url);

// "40.9 MB of 135.6 MB kept".
std::string kept_text(const KeptDownload& kept);

}  // namespace launcher
