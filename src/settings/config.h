// The launcher's settings file.
//
// launcher.json lives in config_dir() (locations.h) and holds the install
// folder and the game executable. Reading never fails for the caller (bad
// files give the defaults); writing reports its error. All functions look at
// the disk anew on every call and run on the GUI thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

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

}  // namespace launcher
