// Room on the install folder's volume: the checks that stop an install
// before it fills the player's disk.
//
// The download checks the archive's stated length before its first byte
// and, for a body of unknown length, keeps SPACE_RESERVE free as it goes; the
// unpack checks the archive's unpacked total before its first entry. When
// the server serves ranges, the install's download reads the archive's header
// first and checks both together before the first byte of the body. Any
// thread may call these; each asks the system anew.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace launcher {

// What a download of unknown length leaves free on the volume. The client is
// hundreds of megabytes, so a volume with less than this left could not hold
// it anyway; and the player's system and programs keep room to work (a full
// system drive breaks far more than the install).
inline constexpr std::uint64_t SPACE_RESERVE = 64ull * 1024 * 1024;

// Fails with "not enough disk space in {folder}: the client needs {needed},
// {free} free" (byte counts as format_bytes writes them) when the volume of
// `folder` (or of its nearest existing parent) has less than `needed` bytes
// free. A volume whose free space cannot be read passes, with a warning:
// the writes themselves still report a full disk.
Result<> check_free_space(const std::filesystem::path& folder, std::uint64_t needed);

// Fails with "not enough disk space in {folder}: the client needs {sum}
// ({to_download} to download, {unpacked} unpacked), {free} free" when the
// volume of `folder` cannot hold what is still to be downloaded and the
// unpacked client together. Passes, with a warning, where the free space
// cannot be read.
Result<> check_free_space_for_client(const std::filesystem::path& folder, std::uint64_t to_download,
                                     std::uint64_t unpacked);

// For a transfer of unknown length about to write `next` more bytes after
// `written`: fails when that would leave less than SPACE_RESERVE free, with
// "not enough disk space in {folder}: the client needs more than {written +
// next} plus 64.0 MB kept free, {free} free".
Result<> check_room_to_grow(const std::filesystem::path& folder, std::uint64_t written, std::uint64_t next);

}  // namespace launcher
