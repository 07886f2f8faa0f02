// Starting the game: the core of "Play". Runs on the GUI thread and returns as
// soon as the game process exists; the launcher does not watch it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// The game's only argument, "IP=<address>".
std::string game_argument(std::string_view server_address);

// Starts `game_exe` in its own folder with game_argument(server_address) and
// returns the new status message: nothing on success, else the error text.
std::optional<std::string> launch_game_exe(const std::optional<std::filesystem::path>& game_exe,
                                           std::string_view server_address);

}  // namespace launcher
