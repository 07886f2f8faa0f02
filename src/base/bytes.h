#pragma once

#include <cstdint>
#include <string>

namespace launcher {

// A byte count for display, base 1024: "1023 B", "1.5 KB", "1024.0 KB", "5.0 TB".
std::string format_bytes(std::uint64_t n);

}  // namespace launcher
