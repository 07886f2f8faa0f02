// The game's place in the client tree: which relative path is the game
// executable. One rule for the unpack's plan (which entry will be the game)
// and for the game lookup on disk (settings/game_lookup.h): system/l2.exe at
// the root of the tree or one folder below it, the names compared with
// letter case folded as Windows does (fold_case_as_windows), the root preferred.
//
// Pure functions on values; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace launcher {

inline constexpr std::string_view GAME_FOLDER_NAME = "system";
inline constexpr std::string_view GAME_EXE_NAME = "l2.exe";
// How many folders the client tree may sit below the install folder.
inline constexpr std::size_t GAME_MAX_DEPTH = 1;

// Whether a file or folder named `name` (UTF-8) answers to `wanted`, letter
// case of ASCII letters aside.
bool same_game_file_name(std::string_view name, std::string_view wanted);

// How deep `relative` (a path inside the install folder) is the game
// executable: 0 for system/l2.exe, 1 for <folder>/system/l2.exe; nothing when
// it is not the game executable.
std::optional<std::size_t> game_exe_depth(const std::filesystem::path& relative);

}  // namespace launcher
