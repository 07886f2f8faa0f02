#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// A byte count for display, base 1024: "1023 B", "1.5 KB", "1024.0 KB", "5.0 TB".
std::string format_bytes(std::uint64_t n);

// A decimal number as the launcher's own record files write it, read back
// strictly: digits only, no leading zero (one way to write each number),
// within 64 bits; none for anything else.
std::optional<std::uint64_t> parse_canonical_decimal(std::string_view text);

}  // namespace launcher
