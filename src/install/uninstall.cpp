#include "install/uninstall.h"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "install/folder_lock.h"
#include "job/install_files.h"
#include "record/install_record.h"
#include "unpack/reader_7z.h"
#include "unpack/unpack_plan.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Removes `path` below `root` (a link as a link); false when it was not
// there or could not go (logged).
bool remove_own(const fs::path& root, const fs::path& path) {
    auto removed = platform::remove_below(root, path);
    if (!removed) {
        logging::install_log().warn("cannot remove {}: {:#}", display_path(path), removed.error());
        return false;
    }
    return *removed;
}

// Everything below `folder`, relative to it, that is not a folder.
std::vector<fs::path> files_below(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
        files.push_back(it->path().lexically_relative(folder));
    }
    std::ranges::sort(files);
    return files;
}

}  // namespace

Result<UninstallReport> uninstall(const fs::path& install_dir) {
    auto record = TRY(read_install_record(install_dir));
    if (!record) {
        return fail(fmt::format("no install record in {}: nothing says which files the launcher put there",
                                display_path(install_dir)));
    }
    UninstallReport report;
    {
        FolderLock lock = TRY(lock_install_folder(install_dir));
        // The plan points into the listing: both live for the whole removal.
        const ArchiveListing listing = list_header(record->header);
        const UnpackPlan plan = plan_unpack(listing);
        std::set<fs::path> folders;
        for (const PlannedEntry& planned : plan.entries) {
            const fs::path target = planned.target();
            if (target.empty()) continue;
            for (fs::path up = target.parent_path(); !up.empty(); up = up.parent_path()) folders.insert(up);
            if (planned.action == EntryAction::MakeFolder) {
                folders.insert(target);
                continue;
            }
            if (planned.action != EntryAction::Write && planned.action != EntryAction::CreateEmpty) continue;
            if (remove_own(install_dir, install_dir / target)) ++report.files_removed;
        }
        (void)remove_own(install_dir, cache_dir_path(install_dir));
        (void)remove_own(install_dir, install_record_temp_path(install_dir));
        // Deepest first, so that a folder's own folders are gone before it.
        std::vector<fs::path> order(folders.begin(), folders.end());
        std::ranges::sort(order, std::greater<>{}, [](const fs::path& p) { return std::distance(p.begin(), p.end()); });
        for (const fs::path& folder : order) {
            std::error_code ec;
            if (!fs::is_directory(fs::symlink_status(install_dir / folder, ec))) continue;
            if (!fs::is_empty(install_dir / folder, ec) || ec) continue;
            if (platform::remove_empty_folder_below(install_dir, install_dir / folder)) ++report.folders_removed;
        }
        // The record goes last: should anything above fail, it still says
        // what the folder holds of the launcher's.
        (void)remove_own(install_dir, install_record_path(install_dir));
    }
    (void)remove_own(install_dir, install_lock_path(install_dir));
    report.left = files_below(install_dir);
    std::error_code ec;
    if (report.left.empty() && fs::is_empty(install_dir, ec) && !ec) {
        fs::remove(install_dir, ec);
        report.folder_removed = !ec;
    }
    return report;
}

}  // namespace launcher
