/*
 * Turns byte counts into rounded display text, and reads decimal text back only in its one
 * canonical form.
 */
#include "base/bytes.h"

#include <charconv>

#include <fmt/format.h>

namespace launcher {

std::string format_bytes(std::uint64_t n) {
    if (n < 1024) return fmt::format("{} B", n);
    static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(n) / 1024.0;
    // TB is the last unit, so 1024 TB reads "1024.0 TB".
    std::size_t unit = 0;
    // The unit is chosen before rounding: 1,048,575 bytes read 1024.0 KB.
    while (unit + 1 < std::size(UNITS) && value >= 1024.0) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, UNITS[unit]);
}

std::optional<std::uint64_t> parse_canonical_decimal(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit without an error, so "12x" fails only the end check.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace launcher
