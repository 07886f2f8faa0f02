#include "unpack/unpack_mark.h"

#include <system_error>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/platform.h"

namespace fs = std::filesystem;

namespace launcher {

Result<> mark_unpack_started(const fs::path& install_dir) {
    fs::path marker = unpack_mark_path(install_dir);
    if (auto written =
            platform::write_file_flushed_below(install_dir, marker, "an unpack began here and has not finished\n");
        !written) {
        return with_context(written.error(), fmt::format("cannot write {}", display_path(marker)));
    }
    return {};
}

Result<> mark_unpack_finished(const fs::path& install_dir) {
    fs::path marker = unpack_mark_path(install_dir);
    if (auto removed = platform::remove_below(install_dir, marker); !removed)
        return with_context(std::move(removed).error(), fmt::format("cannot remove {}", display_path(marker)));
    return {};
}

bool unpack_incomplete(const fs::path& install_dir) {
    std::error_code ec;
    // A mark that cannot even be looked at counts as absent: the lookup
    // then behaves as it always did. A link in its place is none of the
    // launcher's (it never writes one) and counts no more than a mark
    // another program removed would; the next mark written replaces it.
    const fs::file_status status = fs::symlink_status(unpack_mark_path(install_dir), ec);
    return !ec && fs::exists(status) && !fs::is_symlink(status);
}

}  // namespace launcher
