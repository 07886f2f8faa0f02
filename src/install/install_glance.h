// A quick look at an installed client against its install record, made in
// the background when the launcher starts: every file the archive wrote is
// there, a plain file, of the size the record's header gives. It reads no
// file's bytes (launcher-cli verify and a repair compare the CRCs too), so
// it costs one metadata query per file and finds what players meet: a file
// deleted, one cut short or grown, a folder in a file's place.
//
// glance_at_install runs on the calling thread (the screen runs it on a
// Background); the results are plain values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "job/job_control.h"

namespace launcher {

struct InstallGlance {
    std::size_t files = 0;    // files the record names
    std::size_t missing = 0;  // of them, gone
    std::size_t changed = 0;  // of them, another size or not a plain file
    std::size_t differing() const { return missing + changed; }
    bool operator==(const InstallGlance&) const = default;
};

// The look at `install_dir`; none when it has no record that can be read
// (nothing to compare with) or the look was cancelled.
std::optional<InstallGlance> glance_at_install(const std::filesystem::path& install_dir, const JobControl& control);

// The message line for an install with differing files: "2 files of the game
// are missing or damaged. Repair fetches them again."
std::string glance_text(const InstallGlance& glance);

}  // namespace launcher
