/*
 * Checks an installed client by replaying its record: the stored 7z header becomes a listing, the
 * listing an unpack plan, and each planned file is looked up on the disk. The counts gathered in
 * one InstallGlance feed the log line and glance_text.
 */
#include "install/install_glance.h"

#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "record/install_record.h"
#include "unpack/reader_7z.h"
#include "unpack/unpack_plan.h"

namespace launcher {

namespace fs = std::filesystem;

std::optional<InstallGlance> glance_at_install(const fs::path& install_dir, const JobControl& control) {
    auto record = read_install_record(install_dir);
    if (!record) {
        logging::install_log().info("no look at the install: {:#}", record.error());
        return std::nullopt;
    }
    // A readable folder without a record is no error, so it ends quietly, unlike the failed read
    // above.
    if (!*record) return std::nullopt;
    // The plan points into the listing: both live for the whole look.
    const ArchiveListing listing = list_header((*record)->header);
    const UnpackPlan plan = plan_unpack(listing);
    InstallGlance glance;
    for (const PlannedEntry& planned : plan.entries) {
        if (planned.action != EntryAction::Write && planned.action != EntryAction::CreateEmpty) continue;
        if (control.cancelled()) return std::nullopt;
        ++glance.files;
        std::error_code ec;
        const fs::path path = install_dir / planned.target();
        const fs::file_status status = fs::symlink_status(path, ec);
        // Tested before ec, because a missing file may set ec too and would then count as changed.
        if (status.type() == fs::file_type::not_found) {
            ++glance.missing;
            continue;
        }
        // symlink_status does not follow links, so a link counts as changed. The last ec catches a
        // failing file_size, which the first test ran too early to see.
        if (ec || status.type() != fs::file_type::regular || fs::file_size(path, ec) != planned.entry->size || ec)
            ++glance.changed;
    }
    logging::install_log().info("a look at {}: {} files, {} missing, {} of another size or kind",
                                display_path(install_dir), glance.files, glance.missing, glance.changed);
    return glance;
}

std::string glance_text(const InstallGlance& glance) {
    const std::size_t n = glance.differing();
    return fmt::format("{} {} of the game {} missing or damaged. Repair fetches {} again.", n, n == 1 ? "file" : "files",
                       n == 1 ? "is" : "are", n == 1 ? "it" : "them");
}

}  // namespace launcher
