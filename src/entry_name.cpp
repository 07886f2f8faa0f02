#include "entry_name.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace launcher {

namespace fs = std::filesystem;

namespace {

bool is_drive_letter(std::string_view component) {
    return component.size() >= 2 && std::isalpha(static_cast<unsigned char>(component[0])) && component[1] == ':';
}

// "..", and names such as "..." or ". ." that Windows trims to "..", "." or
// nothing: none of them names a file a client would ship.
bool is_dots_and_spaces(std::string_view component) {
    return std::ranges::all_of(component, [](char c) { return c == '.' || c == ' '; });
}

}  // namespace

std::optional<fs::path> entry_target(const fs::path& install_dir, std::string_view name) {
    std::string text(name);
    std::ranges::replace(text, '\\', '/');
    // A root, and with it every UNC ("//server/share"), verbatim ("//?/")
    // and device ("//./") prefix, all begin with a separator.
    if (text.starts_with('/')) return std::nullopt;

    fs::path target = install_dir;
    bool appended = false;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (component.empty() || component == ".") continue;
        if (is_drive_letter(component) || is_dots_and_spaces(component)) return std::nullopt;
        target /= fs::path(std::u8string(reinterpret_cast<const char8_t*>(component.data()), component.size()));
        appended = true;
    }
    // Nothing but "." and separators would be the install folder itself.
    if (!appended) return std::nullopt;
    return target;
}

}  // namespace launcher
