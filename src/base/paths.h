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

// A path as text for display and log lines (lossy for non-Unicode names),
// its control characters escaped as display_text does.
std::string display_path(const fs::path& path);

// Text from outside (an entry name, a server's words, a settings value) as
// it may go into a log line or onto the screen: every control character (C0,
// DEL, C1, and the Unicode line and paragraph separators) escaped ("\n",
// "\r", "\t", "\x1b", "\u{85}"), so that a name can neither split a log
// line into forged ones nor reach a terminal as a command; bytes that are not
// UTF-8 become U+FFFD.
std::string display_text(std::string_view text);

}  // namespace launcher
