/*
 * Splits a command's arguments into the --json flag and a single path, stopping at the first
 * unknown option.
 */
#include "cli/arguments.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

namespace launcher {

std::optional<PathAndJson> parse_path_and_json(std::span<char*> args, std::string_view command,
                                               std::string_view what) {
    PathAndJson parsed;
    std::vector<std::string_view> positional;
    for (std::string_view arg : args) {
        if (arg == "--json") {
            // Accepted before or after the path, and repeating it changes nothing.
            parsed.json = true;
        } else if (arg.starts_with("--")) {
            fmt::print(stderr, "launcher-cli {}: unknown option {}\n", command, arg);
            return std::nullopt;
        } else {
            // A single dash does not make an option: "-x" counts as a path.
            positional.push_back(arg);
        }
    }
    if (positional.size() != 1) {
        fmt::print(stderr, "launcher-cli {}: expected {}\n", command, what);
        return std::nullopt;
    }
    // Still points into the caller's argument strings, which must outlive the result.
    parsed.path = positional.front();
    return parsed;
}

}  // namespace launcher
