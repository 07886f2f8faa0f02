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

std::string key_of(const fs::path& target) {
    const std::u8string name = target.generic_u8string();
    return fold_case_as_windows(std::string(reinterpret_cast<const char*>(name.data()), name.size()));
}

}  // namespace

DroppedFiles dropped_files(const sevenz::Header& header, const InstallRecord& record) {
    const ArchiveListing listing = list_header(header);
    const UnpackPlan plan = plan_unpack(listing);
    std::unordered_set<std::string> kept;
    for (const PlannedEntry& p : plan.entries) {
        if (p.action != EntryAction::Skip) kept.insert(key_of(p.target()));
    }
    const ArchiveListing was_listing = list_header(record.header);
    const UnpackPlan was = plan_unpack(was_listing);
    // The folders the new archive has, also those its files lie in.
    for (const PlannedEntry& p : plan.entries) {
        if (p.action == EntryAction::Skip) continue;
        for (fs::path folder = p.target().parent_path(); !folder.empty(); folder = folder.parent_path())
            kept.insert(key_of(folder));
    }
    DroppedFiles dropped;
    std::unordered_set<std::string> seen;
    for (const PlannedEntry& p : was.entries) {
        if (p.action == EntryAction::Skip) continue;
        const fs::path target = p.target();
        if (p.action != EntryAction::MakeFolder && !kept.contains(key_of(target))) dropped.files.push_back(target);
        fs::path folder = p.action == EntryAction::MakeFolder ? target : target.parent_path();
        for (; !folder.empty(); folder = folder.parent_path()) {
            if (!kept.contains(key_of(folder)) && seen.insert(key_of(folder)).second) dropped.folders.push_back(folder);
        }
    }
    std::ranges::sort(dropped.folders, std::greater<>{}, [](const fs::path& f) {
        return std::distance(f.begin(), f.end());
    });
    return dropped;
}

void remove_dropped(const fs::path& install_dir, const DroppedFiles& dropped) {
    std::error_code ec;
    for (const fs::path& target : dropped.files) {
        const fs::path path = install_dir / target;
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
