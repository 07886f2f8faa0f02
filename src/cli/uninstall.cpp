/*
 * Removes an install and reports what went and what stayed. uninstall() takes out the files and
 * returns a report; the shortcuts to the folder are removed only after it succeeds, and both
 * results go to print_text or print_json. If uninstall() fails, standard output stays empty and
 * the shortcuts are kept.
 */
#include "cli/uninstall.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "cli/arguments.h"
#include "install/uninstall.h"
#include "settings/shortcuts.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The names of what was left, as many as a line holds well.
constexpr std::size_t LEFT_NAMES_SHOWN = 10;

// Gives UTF-8 with forward slashes on every platform. The bytes are copied over because a u8string
// holds char8_t and does not convert to std::string.
std::string generic_text(const fs::path& path) {
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

void print_text(const fs::path& dir, const UninstallReport& report, const std::vector<fs::path>& shortcuts) {
    fmt::print("removed {} file{} and {} folder{} of the game from {}\n", report.files_removed,
               report.files_removed == 1 ? "" : "s", report.folders_removed, report.folders_removed == 1 ? "" : "s",
               display_path(dir));
    for (const fs::path& shortcut : shortcuts) fmt::print("removed the shortcut {}\n", display_path(shortcut));
    // Ends the report here, as there are no leftovers to list once the folder itself is gone.
    if (report.folder_removed) {
        fmt::print("removed the folder {}: nothing was left in it\n", display_path(dir));
        return;
    }
    std::string names;
    // With 13 files left, ten are named and the line ends in "and 3 more".
    for (std::size_t i = 0; i < report.left.size() && i < LEFT_NAMES_SHOWN; ++i)
        names += (i ? ", " : "") + display_text(generic_text(report.left[i]));
    if (report.left.size() > LEFT_NAMES_SHOWN) names += fmt::format(" and {} more", report.left.size() - LEFT_NAMES_SHOWN);
    if (report.left.empty()) {
        fmt::print("left the folder {} (empty folders only)\n", display_path(dir));
    } else {
        fmt::print("left {} file{} the launcher did not put there: {}\n", report.left.size(),
                   report.left.size() == 1 ? "" : "s", names);
    }
}

void print_json(const fs::path& dir, const UninstallReport& report, const std::vector<fs::path>& shortcuts) {
    nlohmann::ordered_json out;
    out["install_dir"] = display_path(dir);
    out["files_removed"] = report.files_removed;
    out["folders_removed"] = report.folders_removed;
    out["shortcuts_removed"] = nlohmann::ordered_json::array();
    for (const fs::path& shortcut : shortcuts) out["shortcuts_removed"].push_back(display_path(shortcut));
    out["left"] = nlohmann::ordered_json::array();
    // Unlike the text form, this lists every file left, with no limit of ten.
    for (const fs::path& file : report.left) out["left"].push_back(generic_text(file));
    out["folder_removed"] = report.folder_removed;
    // The replace handler puts a substitute character for bytes that are not valid UTF-8, where
    // the default one would throw on such a name.
    fmt::print("{}\n", out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

int run_uninstall_command(std::span<char*> args) {
    auto parsed = parse_path_and_json(args, "uninstall", "one install folder");
    if (!parsed) return 2;
    const fs::path dir = path_from_utf8(std::string(parsed->path));
    auto report = uninstall(dir);
    if (!report) {
        fmt::print(stderr, "launcher-cli uninstall: {:#}\n", report.error());
        return 1;
    }
    const std::vector<fs::path> shortcuts = remove_shortcuts_to(dir);
    if (parsed->json)
        print_json(dir, *report, shortcuts);
    else
        print_text(dir, *report, shortcuts);
    return 0;
}

}  // namespace launcher
