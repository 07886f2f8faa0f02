#include "base/bytes.h"

#include <fmt/format.h>

namespace launcher {

std::string format_bytes(std::uint64_t n) {
    if (n < 1024) return fmt::format("{} B", n);
    static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(n) / 1024.0;
    std::size_t unit = 0;
    // The unit is chosen before rounding: 1,048,575 bytes read 1024.0 KB.
    while (unit + 1 < std::size(UNITS) && value >= 1024.0) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, UNITS[unit]);
}

}  // namespace launcher
