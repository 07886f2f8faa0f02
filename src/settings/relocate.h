// Moving the launcher beside the game after a completed install.
// GUI thread only; called by the frame that takes in the job's Done event.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace launcher {

enum class RelocateOutcome { AlreadyInPlace, Moved, Copied };

// `executable` is the running launcher's path (or the error of finding it).
Result<RelocateOutcome> relocate_launcher_from(const Result<std::filesystem::path>& executable,
                                               const std::filesystem::path& install_dir);
// The same for the running process.
Result<RelocateOutcome> relocate_launcher(const std::filesystem::path& install_dir);

// Both paths name the same folder: canonical forms when both resolve, else the
// paths as given, compared component by component.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Where relocation puts the launcher: install_dir / the executable's file name.
std::filesystem::path relocation_target(const std::filesystem::path& executable,
                                        const std::filesystem::path& install_dir);

}  // namespace launcher
