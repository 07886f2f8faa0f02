/*
 * Keeps an update's unpacked files in a staging folder and later moves them over the installed
 * ones. A caller begins with an empty staging folder, unpacks into it, then either moves the
 * planned entries or discards the lot. Both ends remove the folder.
 */
#include "install/staged_files.h"

#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "job/install_files.h"

namespace launcher {

namespace fs = std::filesystem;

Result<fs::path> begin_staging(const fs::path& install_dir) {
    const fs::path staging = staging_dir_path(install_dir);
    if (auto removed = platform::remove_below(install_dir, staging); !removed)
        return with_context(std::move(removed).error(), fmt::format("cannot clear {}", display_path(staging)));
    if (auto made = platform::make_folders_below(install_dir, staging); !made)
        return with_context(std::move(made).error(), fmt::format("cannot create {}", display_path(staging)));
    return staging;
}

// Stops at the first failure and undoes nothing: entries moved before it stay in place, so the
// caller must have set the unpack mark beforehand.
Result<> move_staged_into_place(const fs::path& install_dir, const UnpackPlan& plan) {
    const fs::path staging = staging_dir_path(install_dir);
    for (const PlannedEntry& planned : plan.entries) {
        if (planned.action == EntryAction::Skip) continue;
        const fs::path target = install_dir / planned.target();
        // Folders are made in place, not renamed, so files already in an installed folder stay.
        if (planned.action == EntryAction::MakeFolder) {
            if (auto made = platform::make_folders_below(install_dir, target); !made)
                return with_context(std::move(made).error(), fmt::format("cannot create {}", display_path(target)));
            continue;
        }
        // The relative path is the same on both sides: data/a.bin under staging goes to data/a.bin
        // under the install folder.
        const fs::path staged = staging / planned.target();
        std::error_code ec;
        // An entry named twice was moved with its first name.
        if (!fs::exists(fs::symlink_status(staged, ec))) continue;
        if (auto made = platform::make_folders_below(install_dir, target.parent_path()); !made)
            return with_context(std::move(made).error(), fmt::format("cannot create {}", display_path(target.parent_path())));
        // A folder where the file goes cannot be renamed over; the compare
        // counted the file as missing.
        if (fs::is_directory(fs::symlink_status(target, ec))) {
            if (auto removed = platform::remove_below(install_dir, target); !removed)
                return with_context(std::move(removed).error(), fmt::format("cannot remove {}", display_path(target)));
        }
        if (auto moved = platform::rename_replace_below(install_dir, staged, target); !moved)
            return with_context(std::move(moved).error(), fmt::format("cannot move {} into place", display_path(target)));
    }
    // Folders made for the unpack are still there after the files have been renamed away.
    discard_staging(install_dir);
    return {};
}

// A failure is only logged, so it cannot hide the unpack error a caller is about to return; the
// next begin_staging tries the removal again.
void discard_staging(const fs::path& install_dir) {
    if (auto removed = platform::remove_below(install_dir, staging_dir_path(install_dir)); !removed)
        logging::install_log().warn("{:#}", removed.error());
}

}  // namespace launcher
