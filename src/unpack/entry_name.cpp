#include "unpack/entry_name.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iterator>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/paths.h"
// Made at build time from the Unicode Character Database (cmake/upcase_table.py).
#include "unpack/upcase_table.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

enum class NameCheck { Safe, Outside, NotForWindows };

bool is_drive_letter(std::string_view component) {
    return component.size() >= 2 && std::isalpha(static_cast<unsigned char>(component[0])) && component[1] == ':';
}

// "..", and names such as "..." or ". ." that Windows trims to "..", "." or
// nothing: none of them names a file a client would ship.
bool is_dots_and_spaces(std::string_view component) {
    return std::ranges::all_of(component, [](char c) { return c == '.' || c == ' '; });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
    });
}

// A name Windows opens as a device instead of a file. Windows looks at the
// part before the first dot, with trailing spaces dropped, so "nul.txt",
// "Con .ini" and "COM1.log.bak" are devices too.
bool is_device_name(std::string_view component) {
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    static constexpr std::array<std::string_view, 6> WHOLE = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (std::ranges::any_of(WHOLE, [&](std::string_view device) { return equals_ignoring_case(stem, device); }))
        return true;
    if (stem.size() < 4) return false;
    std::string_view port = stem.substr(0, 3);
    if (!equals_ignoring_case(port, "COM") && !equals_ignoring_case(port, "LPT")) return false;
    std::string_view number = stem.substr(3);
    // A digit, or the superscript one, two or three (U+00B9, U+00B2, U+00B3
    // in UTF-8), which Windows counts as digits here.
    if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// A component Windows cannot store as the name it reads: a device, a ':'
// (which opens an alternate data stream), a trailing dot or space (trimmed
// away, so "name." and "name " would both become "name"), or a character
// Windows forbids in names.
bool is_unholdable_on_windows(std::string_view component) {
    if (component.back() == '.' || component.back() == ' ') return true;
    for (char c : component) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || std::string_view(":<>\"|?*").find(c) != std::string_view::npos) return true;
    }
    return is_device_name(component);
}

// Walks the components of `name`; `target` receives the path on Safe.
NameCheck check_name(const fs::path& install_dir, std::string_view name, fs::path& target) {
    std::string text(name);
    std::ranges::replace(text, '\\', '/');
    // A root, and with it every UNC ("//server/share"), verbatim ("//?/")
    // and device ("//./") prefix, all begin with a separator.
    if (text.starts_with('/')) return NameCheck::Outside;

    target = install_dir;
    bool appended = false;
    bool unholdable = false;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view component = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (component.empty() || component == ".") continue;
        if (is_drive_letter(component) || is_dots_and_spaces(component)) return NameCheck::Outside;
        // Leaving the folder is the graver fault, so the walk goes on to
        // look for it before calling the name merely unholdable.
        unholdable = unholdable || is_unholdable_on_windows(component);
        target /= fs::path(std::u8string(reinterpret_cast<const char8_t*>(component.data()), component.size()));
        appended = true;
    }
    // Nothing but "." and separators would be the install folder itself.
    if (!appended) return NameCheck::Outside;
    return unholdable ? NameCheck::NotForWindows : NameCheck::Safe;
}

}  // namespace

std::optional<fs::path> entry_target(const fs::path& install_dir, std::string_view name) {
    auto placed = place_entry(install_dir, name);
    if (!placed) return std::nullopt;
    return std::move(*placed);
}

std::expected<fs::path, UnsafeName> place_entry(const fs::path& install_dir, std::string_view name) {
    fs::path target;
    switch (check_name(install_dir, name, target)) {
    case NameCheck::Safe: return target;
    case NameCheck::NotForWindows: return std::unexpected(UnsafeName::NotForWindows);
    case NameCheck::Outside: break;
    }
    return std::unexpected(UnsafeName::Outside);
}

bool names_the_root(std::string_view name) {
    if (name.starts_with('/') || name.starts_with('\\')) return false;
    bool dot = false;
    for (std::size_t at = 0; at <= name.size();) {
        const std::size_t end = std::min(name.find_first_of("/\\", at), name.size());
        const std::string_view component = name.substr(at, end - at);
        if (component == ".") dot = true;
        else if (!component.empty()) return false;
        at = end + 1;
    }
    return dot;
}

std::string unsafe_entry_warning(std::string_view name) {
    auto placed = place_entry(fs::path(), name);
    return unsafe_entry_warning(name, placed ? UnsafeName::Outside : placed.error());
}

std::string unsafe_entry_warning(std::string_view name, UnsafeName why) {
    if (why == UnsafeName::NotForWindows) {
        return fmt::format("skipping entry whose name Windows cannot hold: {}", display_text(name));
    }
    return fmt::format("skipping entry outside the install dir: {}", display_text(name));
}

namespace {

char16_t upcase(char16_t unit) {
    if (unit < 0x80) return unit >= 'a' && unit <= 'z' ? static_cast<char16_t>(unit - 'a' + 'A') : unit;
    auto at = std::ranges::lower_bound(WINDOWS_UPCASE, unit, {}, &std::pair<char16_t, char16_t>::first);
    return at != std::end(WINDOWS_UPCASE) && at->first == unit ? at->second : unit;
}

void put_utf8(std::string& out, char16_t unit) {
    if (unit < 0x80) {
        out += static_cast<char>(unit);
    } else if (unit < 0x800) {
        out += static_cast<char>(0xC0 | unit >> 6);
        out += static_cast<char>(0x80 | (unit & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | unit >> 12);
        out += static_cast<char>(0x80 | (unit >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    }
}

}  // namespace

std::string fold_case_as_windows(std::string_view text) {
    std::string folded;
    folded.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        auto follow = [&](std::size_t k) {
            return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        };
        auto bits = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
        if (lead < 0x80) {
            folded += static_cast<char>(upcase(lead));
            ++i;
        } else if (lead >= 0xC2 && lead <= 0xDF && follow(1)) {
            put_utf8(folded, upcase(static_cast<char16_t>((lead & 0x1Fu) << 6 | bits(1))));
            i += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF && follow(1) && follow(2)) {
            const unsigned code = (lead & 0x0Fu) << 12 | bits(1) << 6 | bits(2);
            // Overlong forms and surrogates are not letters: kept as they are.
            if (code >= 0x800 && (code < 0xD800 || code > 0xDFFF)) {
                put_utf8(folded, upcase(static_cast<char16_t>(code)));
            } else {
                folded.append(text, i, 3);
            }
            i += 3;
        } else {
            folded += text[i];  // outside the plane (no case there for Windows) or not UTF-8
            ++i;
        }
    }
    return folded;
}

}  // namespace launcher
