#include "install/flush_files.h"

#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "job/install_files.h"

namespace launcher {

namespace fs = std::filesystem;

Result<> flush_client_files(const fs::path& install_dir) {
    std::error_code ec;
    fs::recursive_directory_iterator walk(install_dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return with_context(fs_error(ec), fmt::format("cannot list {}", display_path(install_dir)));
    for (; walk != fs::recursive_directory_iterator(); walk.increment(ec)) {
        if (ec) return with_context(fs_error(ec), fmt::format("cannot list {}", display_path(install_dir)));
        const fs::path& path = walk->path();
        const fs::file_type type = walk->symlink_status(ec).type();
        if (ec) continue;
        if (walk.depth() == 0 && path.filename() == fs::path(CACHE_DIR_NAME)) {
            walk.disable_recursion_pending();
            continue;
        }
        if (type != fs::file_type::regular) continue;
        auto file = platform::open_for_writing(path);
        if (!file) {
            logging::install_log().warn("cannot open {} to flush it: {:#}", display_path(path), file.error());
            continue;
        }
        if (auto flushed = platform::flush_to_disk(*file); !flushed) {
            return with_context(std::move(flushed).error(), fmt::format("cannot flush {} to disk", display_path(path)));
        }
    }
    if (ec) return with_context(fs_error(ec), fmt::format("cannot list {}", display_path(install_dir)));
    return {};
}

}  // namespace launcher
