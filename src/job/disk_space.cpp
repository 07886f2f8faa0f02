#include "job/disk_space.h"

#include <cstdint>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"

namespace launcher {

namespace {

// The free bytes, or nothing (logged) when the system cannot say.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder) {
    auto free = platform::free_space(folder);
    if (!free) {
        logging::install_log().warn("cannot read the free space in {}: {:#}", display_path(folder), free.error());
        return std::nullopt;
    }
    return *free;
}

}  // namespace

Result<> check_free_space(const std::filesystem::path& folder, std::uint64_t needed) {
    auto free = free_bytes(folder);
    if (!free || *free >= needed) return {};
    return std::unexpected(Error(fmt::format("not enough disk space in {}: the client needs {}, {} free",
                                             display_path(folder), format_bytes(needed), format_bytes(*free)),
                                 SpaceShortage{needed, *free, false}));
}

Result<> check_free_space_for_client(const std::filesystem::path& folder, std::uint64_t to_download,
                                     std::uint64_t unpacked) {
    auto free = free_bytes(folder);
    // A hostile header may state sizes whose sum does not fit.
    const std::uint64_t needed = to_download > UINT64_MAX - unpacked ? UINT64_MAX : to_download + unpacked;
    if (!free || *free >= needed) return {};
    return std::unexpected(
        Error(fmt::format("not enough disk space in {}: the client needs {} ({} to download, {} unpacked), {} free",
                          display_path(folder), format_bytes(needed), format_bytes(to_download),
                          format_bytes(unpacked), format_bytes(*free)),
              SpaceShortage{needed, *free, false}));
}

Result<> check_room_to_grow(const std::filesystem::path& folder, std::uint64_t written, std::uint64_t next) {
    auto free = free_bytes(folder);
    if (!free || *free >= next + SPACE_RESERVE) return {};
    return std::unexpected(
        Error(fmt::format("not enough disk space in {}: the client needs more than {} plus {} kept free, {} free",
                          display_path(folder), format_bytes(written + next), format_bytes(SPACE_RESERVE),
                          format_bytes(*free)),
              SpaceShortage{written + next, *free, true}));
}

}  // namespace launcher
