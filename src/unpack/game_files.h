// The game's place in the client tree: which relative path is the game
// executable. One rule for the unpack's plan (which entry will be the game)
// and for the game lookup on disk (settings/game_lookup.h): system/l2.exe at
// the root of the tree or one folder below it, the names compared with
// letter case folded as Windows does (fold_case_as_windows), the root preferred.
//
// The rule is a pure function on values; the lookup on disk below it reads
// the file system. Any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace launcher {

inline constexpr std::string_view GAME_FOLDER_NAME = "system";
inline constexpr std::string_view GAME_EXE_NAME = "l2.exe";
// The game as messages name it.
inline constexpr std::string_view GAME_EXE_RELATIVE = "system/l2.exe";
// How many folders the client tree may sit below the install folder.
inline constexpr std::size_t GAME_MAX_DEPTH = 1;

// Whether a file or folder named `name` (UTF-8) answers to `wanted`, letter
// case of ASCII letters aside.
bool same_game_file_name(std::string_view name, std::string_view wanted);

// How deep `relative` (a path inside the install folder) is the game
// executable: 0 for system/l2.exe, 1 for <folder>/system/l2.exe; nothing when
// it is not the game executable.
std::optional<std::size_t> game_exe_depth(const std::filesystem::path& relative);
inline bool is_game_exe(const std::filesystem::path& relative) { return game_exe_depth(relative).has_value(); }

// --- On disk (any thread; reads the file system) -------------------------------

// The child of `folder` named `name`: exact case first, else ASCII case
// folded (same_game_file_name), as the name is stored on disk.
std::optional<std::filesystem::path> child_named(const std::filesystem::path& folder, std::string_view name);

// system/l2.exe of an installation rooted at `folder`, if it is a file (links
// followed) and no unpack into `folder` was left unfinished (unpack_mark.h).
std::optional<std::filesystem::path> game_exe_at(const std::filesystem::path& folder);

// The game in `install_dir` or in one of its immediate sub-folders (the root
// first, then the first sub-folder the file system lists); nothing while an
// unpack into `install_dir` is unfinished.
std::optional<std::filesystem::path> find_game_exe(const std::filesystem::path& install_dir);

}  // namespace launcher
