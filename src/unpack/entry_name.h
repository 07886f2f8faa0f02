// Archive entry names: which stored names are safe to write, and where they
// land inside the install folder.
//
// The names come from the downloaded archive, so they are outside input: a
// name must never lead a write outside the install folder, and, because the
// client is made for Windows players, never name something Windows cannot
// hold as a plain file (a device, an alternate data stream, a name Windows
// would silently trim). The rule is the same on every platform, so that it is
// tested everywhere. Pure functions, callable from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

// Why a stored name is not written.
enum class UnsafeName {
    Outside,        // it would land outside the install folder
    NotForWindows,  // it stays inside, but Windows cannot hold it as a file
};

// Where an entry with the stored name `name` (UTF-8, either slash) goes
// inside `install_dir`; nothing when the name is unsafe:
// - it would leave the folder: a root, a network, device or verbatim prefix,
//   a drive letter in any component, "..", or a name that leaves no
//   component once "." and empty ones are dropped;
// - or a component is one Windows cannot hold as a file: a reserved device
//   name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, COM/LPT with a superscript
//   digit, CONIN$, CONOUT$; any case, with or without an extension), a ':'
//   anywhere (an alternate data stream), a trailing dot or space, one of
//   < > " | ? *, or a control character.
std::optional<std::filesystem::path> entry_target(const std::filesystem::path& install_dir, std::string_view name);
// The same with the reason a name is refused; with an empty `install_dir`
// the target is relative (install_dir / target is then entry_target's path).
// Leaving the folder is the graver fault: a name that does both is Outside.
std::expected<std::filesystem::path, UnsafeName> place_entry(const std::filesystem::path& install_dir,
                                                            std::string_view name);

// Whether `name` is nothing but "." components and separators ("." or
// "./"): the archive's root, which 7-Zip stores as a folder entry when an
// archive is made from "." with full paths (-spf). Such a folder entry is the
// install folder itself, neither written nor a name that leaves it.
bool names_the_root(std::string_view name);

// The warning the unpack step logs when it skips the entry `name` because
// entry_target refused it: "skipping entry outside the install dir: {name}",
// or "skipping entry whose name Windows cannot hold: {name}" when the name
// stays inside the folder but Windows cannot hold it.
std::string unsafe_entry_warning(std::string_view name);
std::string unsafe_entry_warning(std::string_view name, UnsafeName why);

// `text` (UTF-8) with every letter of the Basic Multilingual Plane in upper
// case, as Windows compares file names (ordinal, ignoring case: each UTF-16
// code unit upcased by the Unicode simple mapping where the mapping goes back
// to it, as in Windows' own table; others as they are, and bytes that are not
// UTF-8 too). How the launcher compares names that
// are one file on Windows, on every platform: the game executable's, and two
// entries that differ by letter case alone ("Ärger.dat", "ärger.dat").
std::string fold_case_as_windows(std::string_view text);

}  // namespace launcher
