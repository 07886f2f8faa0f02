// The arguments of launcher-cli's commands that take paths and --json
// (check, verify, diff). Main thread; prints its own usage errors.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace launcher {

struct PathAndJson {
    std::string_view path;
    bool json = false;
};
struct PathsAndJson {
    std::vector<std::string_view> paths;
    bool json = false;
};

// Nothing when the arguments are wrong: an unknown option, or not exactly one
// path. The reason is then on standard error ("launcher-cli {command}:
// expected {what}"), and the command exits 2.
std::optional<PathAndJson> parse_path_and_json(std::span<char*> args, std::string_view command,
                                               std::string_view what);
// The same for exactly `count` paths.
std::optional<PathsAndJson> parse_paths_and_json(std::span<char*> args, std::string_view command, std::size_t count,
                                                 std::string_view what);

}  // namespace launcher
