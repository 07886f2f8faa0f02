/*
 * Recognises the game executable both as a relative path and on disk, with one name comparison
 * serving both. The path check works on values alone. The disk search tries the install folder,
 * then each immediate sub-folder, resolving first the game folder and then the executable, and an
 * unfinished unpack hides whatever lies there.
 */
#include "unpack/game_files.h"

#include <string>
#include <system_error>
#include <vector>

#include "base/paths.h"
#include "unpack/entry_name.h"
#include "unpack/unpack_mark.h"

namespace launcher {

bool same_game_file_name(std::string_view name, std::string_view wanted) {
    // The byte lengths are compared first, so most names are turned down without folding two
    // strings.
    return name.size() == wanted.size() && fold_case_as_windows(name) == fold_case_as_windows(wanted);
}

std::optional<std::size_t> game_exe_depth(const std::filesystem::path& relative) {
    // Without this, "/system/l2.exe" would split into three parts and pass as depth 1.
    if (relative.has_root_path()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        auto text = path_utf8(part);
        if (!text || text->empty() || *text == "." || *text == "..") return std::nullopt;
        parts.push_back(std::move(*text));
    }
    const std::size_t n = parts.size();
    if (n < 2 || n > 2 + GAME_MAX_DEPTH) return std::nullopt;
    if (!same_game_file_name(parts[n - 2], GAME_FOLDER_NAME) || !same_game_file_name(parts[n - 1], GAME_EXE_NAME)) {
        return std::nullopt;
    }
    // For "client/System/L2.exe" n is 3, the last two parts match, and the depth is 1.
    return n - 2;
}

namespace fs = std::filesystem;

std::optional<fs::path> child_named(const fs::path& folder, std::string_view name) {
    std::error_code ec;
    fs::path exact = folder / fs::path(std::u8string(name.begin(), name.end()));
    // A status that fails for another reason also falls through to the listing.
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

std::optional<fs::path> game_exe_at(const fs::path& folder) {
    if (unpack_incomplete(folder)) return std::nullopt;
    auto system = child_named(folder, GAME_FOLDER_NAME);
    if (!system) return std::nullopt;
    auto exe = child_named(*system, GAME_EXE_NAME);
    if (!exe) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*exe, ec)) return std::nullopt;
    return exe;
}

std::optional<fs::path> find_game_exe(const fs::path& install_dir) {
    static_assert(GAME_MAX_DEPTH == 1, "the search below looks one folder down");
    // game_exe_at checks the root too, but its refusal alone would let the search go on into the
    // sub-folders.
    if (unpack_incomplete(install_dir)) return std::nullopt;
    if (auto exe = game_exe_at(install_dir)) return exe;
    std::error_code ec;
    fs::directory_iterator entries(install_dir, ec);
    if (ec) return std::nullopt;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        // An entry whose type cannot be read is passed over and the search goes on.
        std::error_code type_ec;
        if (!fs::is_directory(it->path(), type_ec)) continue;
        if (auto exe = game_exe_at(it->path())) return exe;
    }
    return std::nullopt;
}

}  // namespace launcher
