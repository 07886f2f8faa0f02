/*
 * Compares the free space at a folder with what an install step needs, and reports a shortage as
 * an error carrying both a readable text and the figures in a SpaceShortage. The checks differ in
 * what they add up: a plain need, archive plus unpacked files, unpacked files plus a window, or
 * the next piece of a growing file. When the free space cannot be read they all pass, so a failed
 * query does not stop an install. A separate trial finds out whether the volume returns the space
 * of punched holes.
 */
#include "job/disk_space.h"

#include <cstdint>
#include <vector>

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
    // Exactly enough passes.
    if (!free || *free >= needed) return {};
    return std::unexpected(Error(fmt::format("not enough disk space in {}: the client needs {}, {} free",
                                             display_path(folder), format_bytes(needed), format_bytes(*free)),
                                 SpaceShortage{needed, *free, false}));
}

// Archive and unpacked files are counted together: 3 GiB to download and 5 GiB unpacked need 8
// GiB. A sum that would overflow becomes UINT64_MAX, where a wrapped one could look small enough
// to pass.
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

// Finds out by trial: writes 512 KiB at probe, punches out the middle 256 KiB and compares the
// allocated size before and after. An error on the way counts as no.
bool volume_gives_back_punched_space(const std::filesystem::path& root, const std::filesystem::path& probe) {
    // Blocks of 64 KiB: NTFS gives sparse space back in units of that size.
    constexpr std::uint64_t BLOCK = 64 * 1024;
    // A lambda, so that a failing TRY leaves just the trial and the probe file is still removed
    // below.
    auto tried = [&]() -> Result<bool> {
        auto file = TRY(platform::create_below(root, probe));
        const std::vector<std::uint8_t> bytes(8 * BLOCK, 0xA5);
        TRY(platform::write_at(file, 0, bytes));
        // Written out, so that a volume that allocates late counts the blocks.
        TRY(platform::flush_to_disk(file));
        const std::uint64_t before = TRY(platform::allocated_size(file));
        TRY(platform::punch_hole(file, 2 * BLOCK, 4 * BLOCK));
        // Flushed again so that the second size is read after the hole has been written out, like
        // the first after the data.
        TRY(platform::flush_to_disk(file));
        const std::uint64_t after = TRY(platform::allocated_size(file));
        // Half of the hole coming back is enough. From 512 KiB down to 256 KiB, 256 + 128 is
        // within 512 and gives true; with no change, 512 + 128 is not.
        return after + 2 * BLOCK <= before;
    };
    auto gives_back = tried();
    (void)platform::remove_below(root, probe);  // a probe left over is made anew by the next
    if (!gives_back) {
        logging::install_log().info("the volume of {} cannot give back the space of used archive bytes: {:#}",
                                    display_path(root), gives_back.error());
        return false;
    }
    if (!*gives_back) {
        logging::install_log().info("the volume of {} keeps the space of punched bytes", display_path(root));
    }
    return *gives_back;
}

// For an archive whose used bytes are given back during the unpack: the window takes the place of
// the full archive size, so 5 GiB unpacked with a 1 GiB window needs 6 GiB.
Result<> check_free_space_behind(const std::filesystem::path& folder, std::uint64_t unpacked, std::uint64_t window) {
    auto free = free_bytes(folder);
    const std::uint64_t needed = unpacked > UINT64_MAX - window ? UINT64_MAX : unpacked + window;
    if (!free || *free >= needed) return {};
    return std::unexpected(Error(
        fmt::format("not enough disk space in {}: the client needs {} ({} unpacked, {} for the archive as it is "
                    "unpacked), {} free",
                    display_path(folder), format_bytes(needed), format_bytes(unpacked), format_bytes(window),
                    format_bytes(*free)),
        SpaceShortage{needed, *free, false}));
}

// Tests just the next piece plus SPACE_RESERVE; what is written already no longer needs free
// space. It returns in the error, where written plus next is a lower bound, which the text's "more
// than" and the true flag express: 700 MiB written and 100 MiB next report more than 800 MiB.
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
