#include "settings/game_lookup.h"

#include <system_error>

#include "base/paths.h"
#include "base/platform.h"
#include "install/game_files.h"
#include "install/install_marker.h"

namespace launcher {

std::optional<fs::path> child_named(const fs::path& folder, std::string_view name) {
    std::error_code ec;
    fs::path exact = folder / fs::path(std::u8string(name.begin(), name.end()));
    if (fs::status(exact, ec).type() != fs::file_type::not_found && !ec) return exact;

    fs::directory_iterator entries(folder, ec);
    if (ec) return std::nullopt;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        auto entry_name = path_utf8(it->path().filename());
        if (entry_name && same_game_file_name(*entry_name, name)) return folder / it->path().filename();
    }
    return std::nullopt;
}

std::optional<fs::path> game_exe_in(const fs::path& folder) {
    if (unpack_incomplete(folder)) return std::nullopt;
    auto system = child_named(folder, GAME_FOLDER_NAME);
    if (!system) return std::nullopt;
    auto exe = child_named(*system, GAME_EXE_NAME);
    if (!exe) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*exe, ec)) return std::nullopt;
    return exe;
}

std::optional<fs::path> locate_game_exe(const fs::path& folder) {
    // The root first, then one folder down (game_files.h).
    static_assert(GAME_MAX_DEPTH == 1, "the search below looks one folder down");
    if (unpack_incomplete(folder)) return std::nullopt;
    if (auto exe = game_exe_in(folder)) return exe;
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) return std::nullopt;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        std::error_code type_ec;
        if (!fs::is_directory(it->path(), type_ec)) continue;
        if (auto exe = game_exe_in(it->path())) return exe;
    }
    return std::nullopt;
}

LauncherConfig locate_game_at_start(LauncherConfig loaded, const std::optional<fs::path>& launcher_dir) {
    if (launcher_dir && !launcher_dir->empty()) {
        if (auto exe = locate_game_exe(*launcher_dir)) return {*launcher_dir, exe};
    }
    loaded.game_exe = locate_game_exe(loaded.install_dir);
    return loaded;
}

LauncherConfig locate_game_at_start(LauncherConfig loaded) {
    std::optional<fs::path> launcher_dir;
    if (auto exe = platform::module_path(); exe && exe->has_parent_path()) launcher_dir = exe->parent_path();
    return locate_game_at_start(std::move(loaded), launcher_dir);
}

}  // namespace launcher
