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

// How much of the archive the download may hold on the disk ahead of the
// unpack behind it, when the archive's volume gives back the space of the
// bytes the unpack has used (a hole punched in the file): at least this much
// is asked for beside the unpacked client. It leaves the download room to
// run ahead of several decoders at once (each of them reads its part of the
// archive a megabyte or so at a time, and the space comes back a few
// megabytes at a time), and it is small beside the 10 % over the client's
// size a player may be left with.
inline constexpr std::uint64_t HOLE_WINDOW_MIN = 64ull * 1024 * 1024;

// Whether the volume gives back the space of bytes punched out of a file
// (platform::punch_hole): tried on `probe`, a small file made below `root`
// and removed again. The punch must succeed and the file's allocated size
// drop by the punched blocks; anything else (a volume that cannot punch, or
// one that says it did and keeps the space) is a no, logged.
bool volume_gives_back_punched_space(const std::filesystem::path& root, const std::filesystem::path& probe);

// Fails with "not enough disk space in {folder}: the client needs {sum}
// ({unpacked} unpacked, {window} for the archive as it is unpacked), {free}
// free" when the volume of `folder` cannot hold the unpacked client's
// `unpacked` bytes still to write and `window` of the archive beside them.
// Passes, with a warning, where the free space cannot be read.
Result<> check_free_space_behind(const std::filesystem::path& folder, std::uint64_t unpacked, std::uint64_t window);

// For a transfer of unknown length about to write `next` more bytes after
// `written`: fails when that would leave less than SPACE_RESERVE free, with
// "not enough disk space in {folder}: the client needs more than {written +
// next} plus 64.0 MB kept free, {free} free".
Result<> check_room_to_grow(const std::filesystem::path& folder, std::uint64_t written, std::uint64_t next);

}  // namespace launcher
