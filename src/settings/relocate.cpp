/*
 * Moves the running executable into the install folder, trying the cheapest way first: nothing
 * when it is already there, then a rename, then a copy followed by deleting the original. Copied
 * therefore means that the original is still at its old place. Errors come back as a Result; only
 * a failed rename or a failed delete is passed over.
 */
#include "settings/relocate.h"

#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The non-empty components of a path, so that doubled and trailing
// separators do not matter.
std::vector<fs::path::string_type> components(const fs::path& path) {
    std::vector<fs::path::string_type> parts;
    for (const auto& part : path) {
        // A trailing separator makes iteration end with an empty part: "games/quorvel/" gives
        // "games", "quorvel" and "".
        if (!part.empty()) parts.push_back(part.native());
    }
    return parts;
}

}  // namespace

bool same_folder(const fs::path& a, const fs::path& b) {
    auto canonical_a = platform::canonical_path(a);
    auto canonical_b = platform::canonical_path(b);
    // Both or neither: a canonical path compared with an unresolved one could differ for the same
    // folder.
    if (canonical_a && canonical_b) return components(*canonical_a) == components(*canonical_b);
    return components(a) == components(b);
}

fs::path relocation_target(const fs::path& executable, const fs::path& install_dir) {
    return install_dir / executable.filename();
}

Result<RelocateOutcome> relocate_launcher_from(const Result<fs::path>& executable, const fs::path& install_dir) {
    if (!executable) return with_context(executable.error(), "cannot determine current executable");
    const fs::path& current = *executable;
    if (!current.has_filename()) return fail("executable path has no file name");
    const fs::path target = relocation_target(current, install_dir);
    if (!current.has_parent_path()) return fail("executable path has no parent");
    const fs::path folder = current.parent_path();

    // Must come before the rename and the copy, since source and target would be the same file
    // here.
    if (same_folder(folder, install_dir)) return RelocateOutcome::AlreadyInPlace;

    std::error_code ec;
    fs::create_directories(install_dir, ec);
    if (ec) return with_context(fs_error(ec), fmt::format("cannot create {}", display_path(install_dir)));

    // The usual failure of the rename is an install folder on another volume.
    if (platform::rename_replace(current, target)) return RelocateOutcome::Moved;

    if (auto copied = platform::copy_file_over(current, target); !copied)
        return with_context(copied.error(), fmt::format("cannot copy launcher to {}", display_path(target)));

    if (auto removed = platform::remove_file(current); !removed) {
        // The usual case on Windows: a running executable cannot be deleted.
        logging::relocate().debug("left original launcher at {}: {}", display_path(current), removed.error());
        // Still a success: the launcher is complete at the target.
        return RelocateOutcome::Copied;
    }
    return RelocateOutcome::Moved;
}

Result<RelocateOutcome> relocate_launcher(const fs::path& install_dir) {
    return relocate_launcher_from(platform::module_path(), install_dir);
}

}  // namespace launcher
