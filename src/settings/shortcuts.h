// Shortcuts to the launcher at its place beside the game.
//
// After an install the launcher moves itself out of the download folder into
// the game folder, where the player would not look for it. So the screen,
// right after that move, makes (or brings up to date) a shortcut in every
// folder of shortcut_folders():
// - Windows: "quorvel Launcher.lnk" in the Start menu's Programs folder and on
//   the desktop, a shell link with the launcher's own icon and the game folder
//   as working folder;
// - Linux: "quorvel-launcher.desktop" in the user's applications folder
//   ($XDG_DATA_HOME/applications, else ~/.local/share/applications), with the
//   launcher's icon written beside it as "quorvel-launcher.png".
// A shortcut that cannot be made is not worth failing an install for:
// update_shortcuts logs it as a warning and carries on.
//
// Called on the GUI thread (in the frame that takes in a job's Done), but
// nothing here depends on that; nothing is kept between calls.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace launcher {

// The shortcut's name as the player sees it.
inline constexpr std::string_view SHORTCUT_NAME = "quorvel Launcher";
// Its comment (tooltip in menus and on the desktop).
inline constexpr std::string_view SHORTCUT_COMMENT = "Install and start quorvel";
// The file names the shortcuts get.
inline constexpr std::string_view SHELL_LINK_FILE = "quorvel Launcher.lnk";
inline constexpr std::string_view DESKTOP_ENTRY_FILE = "quorvel-launcher.desktop";
inline constexpr std::string_view DESKTOP_ICON_FILE = "quorvel-launcher.png";

struct ShortcutTarget {
    std::filesystem::path launcher;     // the launcher executable at its new place
    std::filesystem::path game_folder;  // where it is started
    // The launcher's icon as PNG bytes, for the desktop entry (Linux). The
    // Windows shortcut shows the executable's own icon instead. Empty: the
    // entry names no icon.
    std::string_view icon_png;
};

// The desktop entry's text for `target`, naming `icon_file` (when not empty)
// as its icon. Fails for paths that are not valid UTF-8, which the entry
// cannot hold.
Result<std::string> desktop_entry(const ShortcutTarget& target, const std::filesystem::path& icon_file);

// Makes or replaces the shortcut in `folder` (created when missing) and
// returns the shortcut's path.
Result<std::filesystem::path> write_shortcut(const std::filesystem::path& folder, const ShortcutTarget& target);

// The folders that get a shortcut on this platform, as far as they resolve.
std::vector<std::filesystem::path> shortcut_folders();

// write_shortcut in every one of shortcut_folders(); each failure is logged
// as a warning. Returns the shortcuts made.
std::vector<std::filesystem::path> update_shortcuts(const ShortcutTarget& target);

// Removes the shortcuts of shortcut_folders() that start the launcher in
// `game_folder` (and the icon beside a desktop entry); a shortcut to another
// folder is another install's and stays. Returns the files removed; each
// failure is logged as a warning.
std::vector<std::filesystem::path> remove_shortcuts_to(const std::filesystem::path& game_folder);

}  // namespace launcher
