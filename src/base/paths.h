// Path text: paths from UTF-8 and paths as UTF-8, for settings values,
// command-line arguments, display and log lines.
//
// Plain functions on values; any thread may call them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

namespace fs = std::filesystem;

// A path from UTF-8 text (settings values, command-line arguments). On
// Windows the text becomes UTF-16; on Linux the bytes are kept as they are.
fs::path path_from_utf8(std::string_view text);

// The path as UTF-8 text, or nothing when it is not valid Unicode (an
// unpaired surrogate on Windows, bytes that are not UTF-8 on Linux).
std::optional<std::string> path_utf8(const fs::path& path);

// A path as text for display and log lines (lossy for non-Unicode names).
std::string display_path(const fs::path& path);

}  // namespace launcher
