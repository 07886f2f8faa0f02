/*
 * Works out which files and folders of an earlier install a new archive's install no longer has,
 * and deletes them. Both ways of asking, from an old record or from a plain list of files, feed
 * their paths through one Dropping, which compares case-folded names against those the new
 * header's plan keeps. The paths themselves keep their spelling for the deletion. The result lists
 * folders deepest first, and remove_dropped relies on that: files go first, then the folders they
 * leave empty.
 */
#include "record/dropped_files.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "unpack/entry_name.h"
#include "unpack/reader_7z.h"
#include "unpack/unpack_plan.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The generic form has forward slashes, so paths that differ only in separator or case, such as
// Data/A.pak and data/a.pak, get one key.
std::string key_of(const fs::path& target) {
    const std::u8string name = target.generic_u8string();
    return fold_case_as_windows(std::string(reinterpret_cast<const char*>(name.data()), name.size()));
}

// The names `header`'s install holds: its files and folders, and the folders
// its files lie in.
std::unordered_set<std::string> names_kept_by(const sevenz::Header& header) {
    // The plan points into the listing, so the listing has to outlive it.
    const ArchiveListing listing = list_header(header);
    const UnpackPlan plan = plan_unpack(listing);
    std::unordered_set<std::string> kept;
    for (const PlannedEntry& p : plan.entries) {
        // A skipped entry is not installed, so an older file of that name counts as dropped.
        if (p.action == EntryAction::Skip) continue;
        kept.insert(key_of(p.target()));
        // The archive need not have entries for these folders, so they are taken from the file's
        // path.
        for (fs::path folder = p.target().parent_path(); !folder.empty(); folder = folder.parent_path())
            kept.insert(key_of(folder));
    }
    return kept;
}

// What an older install held, file by file and folder by folder, that the
// new one does not keep.
class Dropping {
public:
    explicit Dropping(const sevenz::Header& header) : kept_(names_kept_by(header)) {}

    void file(const fs::path& target) {
        // kept_ mixes files and folders: an old file whose name is now a folder is not dropped.
        if (!kept_.contains(key_of(target)) && seen_files_.insert(key_of(target)).second)
            dropped_.files.push_back(target);
        folders_of(target.parent_path());
    }
    // Climbs from a/b/c to a/b and a. The path has to be relative: the parent of a root is the
    // root itself, and the loop would not end.
    void folders_of(fs::path folder) {
        for (; !folder.empty(); folder = folder.parent_path()) {
            if (!kept_.contains(key_of(folder)) && seen_.insert(key_of(folder)).second) dropped_.folders.push_back(folder);
        }
    }

    DroppedFiles done() && {
        // Sorted by the number of path parts, so a/b/c comes before a/b, which can only be empty
        // once a/b/c is gone.
        std::ranges::sort(dropped_.folders, std::greater<>{}, [](const fs::path& f) {
            return std::distance(f.begin(), f.end());
        });
        return std::move(dropped_);
    }

private:
    const std::unordered_set<std::string> kept_;
    std::unordered_set<std::string> seen_;
    std::unordered_set<std::string> seen_files_;
    DroppedFiles dropped_;
};

}  // namespace

DroppedFiles dropped_files(const sevenz::Header& header, const InstallRecord& record) {
    Dropping dropping(header);
    const ArchiveListing was_listing = list_header(record.header);
    const UnpackPlan was = plan_unpack(was_listing);
    for (const PlannedEntry& p : was.entries) {
        if (p.action == EntryAction::Skip) continue;
        // The folder itself is passed, not its parent, so folders that held no files are found
        // too.
        if (p.action == EntryAction::MakeFolder) {
            dropping.folders_of(p.target());
        } else {
            dropping.file(p.target());
        }
    }
    return std::move(dropping).done();
}

DroppedFiles files_not_in(const sevenz::Header& header, std::span<const fs::path> files) {
    Dropping dropping(header);
    for (const fs::path& file : files) dropping.file(file);
    return std::move(dropping).done();
}

void remove_dropped(const fs::path& install_dir, const DroppedFiles& dropped) {
    std::error_code ec;
    for (const fs::path& target : dropped.files) {
        const fs::path path = install_dir / target;
        // symlink_status does not follow a link at the path itself, so a link, a folder or a
        // missing file is passed over.
        if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
        logging::install_log().info("removing {}: the new archive has it no more", display_path(target));
        if (auto removed = platform::remove_below(install_dir, path); !removed)
            logging::install_log().warn("{:#}", removed.error());
    }
    // Its folders too, once nothing is left in them (a player's file keeps its folder).
    for (const fs::path& folder : dropped.folders) {
        if (auto removed = platform::remove_empty_folder_below(install_dir, install_dir / folder); !removed)
            logging::install_log().warn("{:#}", removed.error());
    }
}

}  // namespace launcher
