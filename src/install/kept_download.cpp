#include "install/kept_download.h"

#include <system_error>

#include <fmt/format.h>

#include "base/bytes.h"
#include "job/install_files.h"
#include "net/resume_record.h"
#include "install/holes_record.h"

namespace launcher {

namespace fs = std::filesystem;

std::optional<KeptDownload> kept_download(const fs::path& install_dir, const std::string& url) {
    const fs::path archive = cache_archive_path(install_dir);
    auto record = read_resume_record(resume_record_path(archive));
    if (!record || !*record || (*record)->url != url) return std::nullopt;
    // The record promises its length only of a file that is still that long.
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(archive, ec);
    if (ec || status.type() != fs::file_type::regular) return std::nullopt;
    const std::uintmax_t on_disk = fs::file_size(archive, ec);
    if (ec || on_disk < (*record)->length) return std::nullopt;
    std::uint64_t kept = held_bytes(**record);
    // Bytes the unpack gave back and reads again are fetched again.
    if (auto holes = read_holes_record(archive); holes && *holes) {
        for (const HoleRange& r : (*holes)->refetch) kept -= std::min(kept, r.end - r.begin);
    }
    if (kept == 0) return std::nullopt;
    return KeptDownload{kept, (*record)->size};
}

std::string kept_text(const KeptDownload& kept) {
    return fmt::format("{} of {} kept", format_bytes(kept.kept), format_bytes(kept.size));
}

}  // namespace launcher
