// Reading a small file whole, with a limit: the release file kept in the
// settings folder, the swap's note, a private key. A file past the limit is
// an error, never read into memory. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace launcher {

// The file's bytes; none when there is no file; an error when it cannot be
// read or holds more than `limit` bytes.
Result<std::optional<std::string>> read_small_file(const std::filesystem::path& file, std::uint64_t limit);

}  // namespace launcher
