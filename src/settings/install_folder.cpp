#include "settings/install_folder.h"

#include <system_error>

#include "job/install_files.h"
#include "settings/game_lookup.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

bool exists_here(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Nothing in `folder` but, perhaps, the `ignored` file. A folder that
// cannot be listed counts as holding something: the game then gets a
// folder of its own, which is never wrong.
bool holds_nothing(const fs::path& folder, const std::optional<fs::path>& ignored) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return !exists_here(folder);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        if (ignored && it->path().filename() == ignored->filename() && it->path().parent_path() == ignored->parent_path())
            continue;
        return false;
    }
    return !ec;
}

}  // namespace

fs::path install_folder_for(const fs::path& chosen, const std::optional<fs::path>& ignored) {
    if (holds_nothing(chosen, ignored)) return chosen;
    // An earlier install, whole or cut short, stays where it is.
    if (exists_here(install_record_path(chosen)) || exists_here(cache_dir_path(chosen))) return chosen;
    const fs::path own = chosen / OWN_FOLDER_NAME;
    if (exists_here(own)) return own;
    if (locate_game_exe(chosen)) return chosen;
    return own;
}

}  // namespace launcher
