// Finding the game executable (system/l2.exe) in an install folder, and where
// the game is when the launcher starts. Which path is the game executable is
// the rule of unpack/game_files.h, which the unpack's plan uses too.
//
// Every call looks at the disk anew. Called on the GUI thread by the screen
// and by launcher-cli; nothing here keeps state.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "unpack/game_files.h"
#include "settings/config.h"

namespace launcher {

namespace fs = std::filesystem;

// system/l2.exe of an installation rooted at `folder`, if it is a file and
// no unpack into `folder` was left unfinished (unpack_mark.h).
std::optional<fs::path> game_exe_in(const fs::path& folder);
// The game in `folder` or in one of its immediate sub-folders; nothing while
// an unpack into `folder` is unfinished.
std::optional<fs::path> locate_game_exe(const fs::path& folder);

// Where the game is at start: a game in (or one level below) the launcher's
// own folder wins and makes that folder the install folder; otherwise the
// game is looked for in the loaded install folder.
LauncherConfig locate_game_at_start(LauncherConfig loaded, const std::optional<fs::path>& launcher_dir);
// The same for the running executable.
LauncherConfig locate_game_at_start(LauncherConfig loaded);

}  // namespace launcher
