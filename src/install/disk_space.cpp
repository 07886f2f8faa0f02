/*
 * Compares a volume's free bytes with what a download is about to write, either the whole size up
 * front or one write at a time; when the free count cannot be read, both checks pass.
 */
#include "install/disk_space.h"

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
    // Exactly enough is accepted and no reserve is added: needed equal to the free count passes,
    // one byte more fails with NoSpace.
    if (!free || *free >= needed) return {};
    return fail(fmt::format("not enough disk space in {}: the client needs {}, {} free", display_path(folder),
                            format_bytes(needed), format_bytes(*free)),
                ErrorKind::NoSpace);
}

Result<> check_room_to_grow(const std::filesystem::path& folder, std::uint64_t written, std::uint64_t next) {
    auto free = free_bytes(folder);
    // Bytes already written have left the free count, so only next is weighed, on top of the
    // reserve; written serves the message alone.
    if (!free || *free >= next + SPACE_RESERVE) return {};
    return fail(fmt::format("not enough disk space in {}: the client needs more than {} plus {} kept free, {} free",
                            display_path(folder), format_bytes(written + next), format_bytes(SPACE_RESERVE),
                            format_bytes(*free)),
                ErrorKind::NoSpace);
}

}  // namespace launcher
