/*
 * Reads a whole file into a string, telling a missing file (an empty optional) from one that
 * cannot be read (an error). The size is checked on the opened file before the buffer is made, so
 * `limit` also bounds the memory used.
 */
#include "self_update/small_file.h"

#include <fmt/format.h>

#include "base/paths.h"
#include "base/platform.h"

namespace launcher {

Result<std::optional<std::string>> read_small_file(const std::filesystem::path& file, std::uint64_t limit) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::optional<std::string>{};
    auto context = [&] { return fmt::format("cannot read {}", display_path(file)); };
    auto opened = platform::open_for_reading(file);
    if (!opened) return with_context(opened.error(), context());
    auto size = platform::file_size(*opened);
    if (!size) return with_context(size.error(), context());
    if (*size > limit) return fail(fmt::format("{} holds {} bytes, more than the {} it may", display_path(file), *size, limit));
    std::string bytes(static_cast<std::size_t>(*size), '\0');
    auto got = platform::read_at(*opened, 0,
                                 std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    if (!got) return with_context(got.error(), context());
    // Cuts the buffer to what was read; a short read would otherwise leave zero bytes at the end.
    bytes.resize(*got);
    return std::optional<std::string>(std::move(bytes));
}

}  // namespace launcher
