// The launcher's settings file and its fixed places on disk.
//
// launcher.json lives in config_dir() and holds the install folder and the
// game executable. Reading never fails for the caller (bad files give the
// defaults); writing reports its error. All functions look at the disk anew on
// every call and run on the GUI thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace launcher {

namespace fs = std::filesystem;

struct LauncherConfig {
    fs::path install_dir;
    std::optional<fs::path> game_exe;

    bool operator==(const LauncherConfig&) const = default;
};

// The defaults: default_install_dir() and no game executable.
LauncherConfig default_config();

// Read form: an object with optional "install_dir" and "game_exe" (string or
// null), other keys ignored, duplicate keys an error; or an array of at most
// two elements read by position. The error is the JSON reader's text.
Result<LauncherConfig> parse_config(std::string_view bytes);

// Written form: both keys in order, two-space indent, no trailing newline.
// Fails with "path contains invalid UTF-8 characters" for a path that is not
// valid Unicode.
Result<std::string> serialise_config(const LauncherConfig& config);

LauncherConfig load_config_from(const fs::path& file);
Result<> save_config_to(const fs::path& file, const LauncherConfig& config);

// The same on config_dir() / "launcher.json".
LauncherConfig load_config();
Result<> save_config(const LauncherConfig& config);

// %APPDATA%\quorvel\config, or "." when a known folder cannot be resolved.
fs::path config_dir();
// %USERPROFILE%\quorvel, or ./quorvel.
fs::path default_install_dir();

// The child of `folder` named `name`: exact case first, else ASCII case folded.
std::optional<fs::path> child_named(const fs::path& folder, std::string_view name);
// system/l2.exe of an installation rooted at `folder`, if it is a file.
std::optional<fs::path> game_exe_in(const fs::path& folder);
// The game in `folder` or in one of its immediate sub-folders.
std::optional<fs::path> locate_game_exe(const fs::path& folder);

// Where the game is at start: a game in (or one level below) the launcher's
// own folder wins and makes that folder the install folder; otherwise the
// game is looked for in the loaded install folder.
LauncherConfig locate_game_at_start(LauncherConfig loaded, const std::optional<fs::path>& launcher_dir);
// The same for the running executable.
LauncherConfig locate_game_at_start(LauncherConfig loaded);

// A path from UTF-8 text (settings values, command-line arguments). On
// Windows the text becomes UTF-16; on Linux the bytes are kept as they are.
fs::path path_from_utf8(std::string_view text);

// A path as text for display and log lines (lossy for non-Unicode names).
std::string display_path(const fs::path& path);

}  // namespace launcher
