// Which file of a client is the game, and where an install folder holds it:
// system/l2.exe, the two names in any ASCII letter case, at the folder's root
// or one folder down.
//
// The install job asks this at its end (an archive without the game is no
// install), the settings' game lookup on top of it. Every call looks at the
// disk anew and keeps nothing; any thread may call these.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace launcher {

// The game's folder and file inside a client, and the two as messages name them.
inline constexpr std::string_view GAME_DIR_NAME = "system";
inline constexpr std::string_view GAME_EXE_NAME = "l2.exe";
inline constexpr std::string_view GAME_EXE_RELATIVE = "system/l2.exe";

// True when `relative` (a path inside an install folder, as an archive names
// its entries) is where the game lookup finds the game: system/l2.exe or
// <one folder>/system/l2.exe, ASCII case folded.
bool is_game_exe(const std::filesystem::path& relative);

// The child of `folder` named `name`: exact case first, else ASCII case folded
// (the name as it is stored on disk).
std::optional<std::filesystem::path> child_named(const std::filesystem::path& folder, std::string_view name);

// system/l2.exe of an installation rooted at `folder`, if it is a file (links
// followed) and no unpack into `folder` was left unfinished (install_marker.h).
std::optional<std::filesystem::path> game_exe_at(const std::filesystem::path& folder);

// The game in `install_dir` or in one of its immediate sub-folders (the first
// the file system lists wins); nothing while an unpack into `install_dir` is
// unfinished.
std::optional<std::filesystem::path> find_game_exe(const std::filesystem::path& install_dir);

}  // namespace launcher
