// The player's download speed limit, kept in a file of its own beside
// launcher.json (whose written form stays as it is): speed-limit.json,
// {"bytes_per_second": 4194304}, 0 for none. Reading never fails for the
// caller (a missing or bad file is no limit); writing reports its error.
// GUI thread; the disk is read anew on every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace launcher {

inline constexpr std::string_view SPEED_LIMIT_FILE = "speed-limit.json";

// The limits the screen's control steps through, in bytes a second; 0
// (none) first.
inline constexpr std::uint64_t SPEED_LIMIT_STEPS[] = {
    0, 512ull << 10, 1ull << 20, 2ull << 20, 4ull << 20, 8ull << 20, 16ull << 20, 32ull << 20, 64ull << 20};

// The limit that follows `current` in SPEED_LIMIT_STEPS (after the last,
// none again; a limit between steps goes to the next step up).
std::uint64_t next_speed_limit(std::uint64_t current);

// "Speed: no limit", "Speed: 4.0 MB/s".
std::string speed_limit_label(std::uint64_t bytes_per_second);

// The file's bytes to the limit; 0 for anything that is not such a file.
std::uint64_t parse_speed_limit(std::string_view bytes);
std::string serialise_speed_limit(std::uint64_t bytes_per_second);

std::uint64_t load_speed_limit_from(const std::filesystem::path& file);
Result<> save_speed_limit_to(const std::filesystem::path& file, std::uint64_t bytes_per_second);

// The same on config_dir() / SPEED_LIMIT_FILE.
std::uint64_t load_speed_limit();
Result<> save_speed_limit(std::uint64_t bytes_per_second);

}  // namespace launcher
