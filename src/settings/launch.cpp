/*
 * Starts the game executable with the server address as its only argument and reports the outcome
 * as a status text, where nullopt means the process was started. The path is checked first, so a
 * missing file gets its own message.
 */
#include "settings/launch.h"

#include <fmt/format.h>

#include "base/paths.h"
#include "base/platform.h"

namespace launcher {

namespace fs = std::filesystem;

std::string game_argument(std::string_view server_address) { return fmt::format("IP={}", server_address); }

std::optional<std::string> launch_game_exe(const std::optional<fs::path>& game_exe, std::string_view server_address) {
    if (!game_exe) return "Game executable not found \u2014 try reinstalling.";
    const fs::path exe = *game_exe;

    std::error_code ec;
    // The error_code form does not throw; a failed lookup counts as not a regular file.
    if (!fs::is_regular_file(exe, ec)) return fmt::format("game executable not found at {}", display_path(exe));
    if (!exe.has_relative_path()) return "game executable has no parent directory";

    auto started = platform::start_program(exe, game_argument(server_address), exe.parent_path());
    if (started) return std::nullopt;
    if (started.error().code == platform::START_CANCELLED_BY_USER)
        return "Launch cancelled \u2014 the game needs permission to start.";
    return Error(started.error().text).context(fmt::format("failed to start {}", display_path(exe))).chain();
}

}  // namespace launcher
