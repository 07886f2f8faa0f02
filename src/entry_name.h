// Archive entry names: which stored names are safe to write, and where they
// land inside the install folder.
//
// The names come from the downloaded archive, so they are outside input: a
// name must never lead a write outside the install folder. Pure functions,
// callable from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace launcher {

// Where an entry with the stored name `name` (UTF-8, either slash) goes
// inside `install_dir`; nothing when the name is unsafe: a root, a network,
// device or verbatim prefix, a drive letter in any component, "..", or a name
// that leaves no component once "." and empty ones are dropped.
std::optional<std::filesystem::path> entry_target(const std::filesystem::path& install_dir, std::string_view name);

}  // namespace launcher
