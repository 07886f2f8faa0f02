#include "install/game_files.h"

#include <string>
#include <vector>

#include "base/paths.h"
#include "install/entry_name.h"

namespace launcher {

bool same_game_file_name(std::string_view name, std::string_view wanted) {
    // The lengths compared are UTF-8 bytes before folding, so names of unequal length are refused
    // without folding either.
    return name.size() == wanted.size() && fold_case_as_windows(name) == fold_case_as_windows(wanted);
}

std::optional<std::size_t> game_exe_depth(const std::filesystem::path& relative) {
    if (relative.has_root_path()) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        auto text = path_utf8(part);
        if (!text) return std::nullopt;
        parts.push_back(std::move(*text));
    }
    const std::size_t n = parts.size();
    if (n < 2 || n > 2 + GAME_MAX_DEPTH) return std::nullopt;
    if (!same_game_file_name(parts[n - 2], GAME_FOLDER_NAME) || !same_game_file_name(parts[n - 1], GAME_EXE_NAME)) {
        return std::nullopt;
    }
    return n - 2;
}

}  // namespace launcher
