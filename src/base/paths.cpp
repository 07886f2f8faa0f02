/*
 * Converts paths and outside text to UTF-8 in two ways: a strict one that gives nothing for a path
 * that is not valid Unicode, and a lossy one for people that puts U+FFFD in place of what is
 * broken. On Linux both rest on one sequence checker, and display_path repairs the path first,
 * then leaves the escaping of control characters to display_text. Nothing here keeps state between
 * calls.
 */
#include "base/paths.h"

#include <fmt/format.h>

namespace launcher {

namespace {

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // tests below.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    std::size_t length;
    char32_t code;
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, so leaving them out here means the
    // overlong test below needs only lengths 3 and 4.
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; code = lead & 0x1F; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; code = lead & 0x0F; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; code = lead & 0x07; }
    else return 0;
    // Must come before the loop, which reads up to text[i + length - 1]; a sequence cut off by the
    // end of the text is invalid.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // E0 80 AF, for example, decodes to 0x2F, which is below 0x800 and so overlong; ED A0 80 gives
    // 0xD800, a surrogate.
    bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (overlong || surrogate || code > 0x10FFFF) return 0;
    return length;
}

// Only the non-Windows branch of path_utf8 calls this, hence maybe_unused.
[[maybe_unused]] bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace

std::optional<std::string> path_utf8(const fs::path& path) {
#ifdef _WIN32
    const std::wstring& wide = path.native();
    std::string out;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t c = wide[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= wide.size() || wide[i + 1] < 0xDC00 || wide[i + 1] > 0xDFFF) return std::nullopt;
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The ++i consumes the low half,
            // which the next round would otherwise reject as unpaired.
            c = 0x10000 + ((c - 0xD800) << 10) + (wide[++i] - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (c < 0x80) out += static_cast<char>(c);
        else if (c < 0x800) { out += static_cast<char>(0xC0 | (c >> 6)); out += static_cast<char>(0x80 | (c & 0x3F)); }
        else if (c < 0x10000) { out += static_cast<char>(0xE0 | (c >> 12)); out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); out += static_cast<char>(0x80 | (c & 0x3F)); }
        else { out += static_cast<char>(0xF0 | (c >> 18)); out += static_cast<char>(0x80 | ((c >> 12) & 0x3F)); out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); out += static_cast<char>(0x80 | (c & 0x3F)); }
    }
    return out;
#else
    if (!is_valid_utf8(path.native())) return std::nullopt;
    return path.native();
#endif
}

std::string display_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // Skips one byte only, so a valid character right after a broken lead byte is kept.
            ++i;
            continue;
        }
        const auto lead = static_cast<unsigned char>(text[i]);
        char32_t code = lead;
        // Four-byte sequences are not decoded: code stays the lead byte, 0xF0 to 0xF4, which
        // matches no escape range, so they are copied whole.
        if (length == 2) code = (lead & 0x1Fu) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
        if (length == 3) {
            code = (lead & 0x0Fu) << 12 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6 |
                   (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
        }
        if (code == '\n') {
            out += "\\n";
        } else if (code == '\r') {
            out += "\\r";
        } else if (code == '\t') {
            out += "\\t";
        } else if (code < 0x20 || code == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(code));
        } else if ((code >= 0x80 && code < 0xA0) || code == 0x2028 || code == 0x2029) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(code));
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

// The char8_t string makes fs::path read the text as UTF-8 instead of the platform's narrow
// encoding.
fs::path path_from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string display_path(const fs::path& path) {
#ifdef _WIN32
    // Unpaired surrogates become U+FFFD; everything else converts as it is.
    std::wstring wide = path.native();
    for (std::size_t i = 0; i < wide.size(); ++i) {
        bool high = wide[i] >= 0xD800 && wide[i] <= 0xDBFF;
        bool low = wide[i] >= 0xDC00 && wide[i] <= 0xDFFF;
        if (high && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) { ++i; continue; }
        if (high || low) wide[i] = 0xFFFD;
    }
    // The dereference relies on the loop above: with no unpaired surrogate left, path_utf8 always
    // has a value.
    return display_text(*path_utf8(fs::path(wide)));
#else
    const std::string& bytes = path.native();
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t length = utf8_sequence_length(bytes, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes, i, length);
            i += length;
        }
    }
    return display_text(out);
#endif
}

}  // namespace launcher
