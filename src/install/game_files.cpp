#include "install/game_files.h"

#include <system_error>
#include <vector>

#include "base/paths.h"
#include "install/install_marker.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

bool equal_folding_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

}  // namespace

bool is_game_exe(const fs::path& relative) {
    if (relative.has_root_path()) return false;
    std::vector<std::string> parts;
    for (const fs::path& part : relative) {
        auto text = path_utf8(part);
        if (!text || text->empty() || *text == "." || *text == "..") return false;
        parts.push_back(std::move(*text));
    }
    if (parts.size() != 2 && parts.size() != 3) return false;
    const std::size_t at = parts.size() - 2;
    return equal_folding_ascii(parts[at], GAME_DIR_NAME) && equal_folding_ascii(parts[at + 1], GAME_EXE_NAME);
}

std::optional<fs::path> child_named(const fs::path& folder, std::string_view name) {
    std::error_code ec;
    fs::path exact = folder / fs::path(std::u8string(name.begin(), name.end()));
    if (fs::status(exact, ec).type() != fs::file_type::not_found && !ec) return exact;

    fs::directory_iterator entries(folder, ec);
    if (ec) return std::nullopt;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        auto entry_name = path_utf8(it->path().filename());
        if (entry_name && equal_folding_ascii(*entry_name, name)) return folder / it->path().filename();
    }
    return std::nullopt;
}

std::optional<fs::path> game_exe_at(const fs::path& folder) {
    if (unpack_incomplete(folder)) return std::nullopt;
    auto system = child_named(folder, GAME_DIR_NAME);
    if (!system) return std::nullopt;
    auto exe = child_named(*system, GAME_EXE_NAME);
    if (!exe) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(*exe, ec)) return std::nullopt;
    return exe;
}

std::optional<fs::path> find_game_exe(const fs::path& install_dir) {
    if (unpack_incomplete(install_dir)) return std::nullopt;
    if (auto exe = game_exe_at(install_dir)) return exe;
    std::error_code ec;
    fs::directory_iterator entries(install_dir, ec);
    if (ec) return std::nullopt;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        std::error_code type_ec;
        if (!fs::is_directory(it->path(), type_ec)) continue;
        if (auto exe = game_exe_at(it->path())) return exe;
    }
    return std::nullopt;
}

}  // namespace launcher
