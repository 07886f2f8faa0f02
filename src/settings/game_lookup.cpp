/*
 * Decides at start which folder and game executable the launcher works with, trying the launcher's
 * own folder before the saved one and leaving the search itself to unpack/game_files.h.
 */
#include "settings/game_lookup.h"

#include "base/platform.h"
#include "unpack/game_files.h"

namespace launcher {

std::optional<fs::path> game_exe_in(const fs::path& folder) { return game_exe_at(folder); }

std::optional<fs::path> locate_game_exe(const fs::path& folder) { return find_game_exe(folder); }

LauncherConfig locate_game_at_start(LauncherConfig loaded, const std::optional<fs::path>& launcher_dir) {
    if (launcher_dir && !launcher_dir->empty()) {
        if (auto exe = locate_game_exe(*launcher_dir)) return {*launcher_dir, exe};
    }
    // Overwritten even when nothing is found, so a saved path to a game that has gone does not
    // survive the start.
    loaded.game_exe = locate_game_exe(loaded.install_dir);
    return loaded;
}

LauncherConfig locate_game_at_start(LauncherConfig loaded) {
    std::optional<fs::path> launcher_dir;
    if (auto exe = platform::module_path(); exe && exe->has_parent_path()) launcher_dir = exe->parent_path();
    return locate_game_at_start(std::move(loaded), launcher_dir);
}

}  // namespace launcher
