/*
 * Sorts a command's arguments into paths and the --json flag, accepted in any order; the one-path
 * form runs the general parser with a count of 1 and unwraps its result.
 */
#include "cli/arguments.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

namespace launcher {

std::optional<PathsAndJson> parse_paths_and_json(std::span<char*> args, std::string_view command, std::size_t count,
                                                 std::string_view what) {
    PathsAndJson parsed;
    for (std::string_view arg : args) {
        if (arg == "--json") {
            parsed.json = true;
        } else if (arg.starts_with("--")) {
            fmt::print(stderr, "launcher-cli {}: unknown option {}\n", command, arg);
            return std::nullopt;
        } else {
            // The view points into the argument's own characters, which must outlive the result. A
            // single-dash word such as -x also counts as a path.
            parsed.paths.push_back(arg);
        }
    }
    if (parsed.paths.size() != count) {
        fmt::print(stderr, "launcher-cli {}: expected {}\n", command, what);
        return std::nullopt;
    }
    return parsed;
}

std::optional<PathAndJson> parse_path_and_json(std::span<char*> args, std::string_view command,
                                               std::string_view what) {
    auto parsed = parse_paths_and_json(args, command, 1, what);
    if (!parsed) return std::nullopt;
    // front() is valid because a count of 1 lets through exactly one path.
    return PathAndJson{parsed->paths.front(), parsed->json};
}

}  // namespace launcher
