/*
 * Looks at the launcher's own paths in an install folder before a job opens them, and clears what
 * a job that stopped short left behind. The look reads only the type of each path, and the first
 * unsuitable one ends it with an error. The clean-up depends on the unpack mark: the mark names
 * files to remove, so it is read first and taken away near the end.
 */
#include "install/own_files.h"

#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "install/flush_files.h"
#include "install/install.h"
#include "job/install_files.h"
#include "record/dropped_files.h"
#include "unpack/unpack_mark.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// What open() may meet without waiting: a file, a folder (where a file
// belongs it fails at once, in the system's words), a link (the link rules
// look after it) or nothing.
bool opens_without_waiting(fs::file_type type) {
    // Types the system cannot tell fall to the default as well, so an unknown kind is refused, not
    // opened.
    switch (type) {
    case fs::file_type::not_found:
    case fs::file_type::symlink:
    case fs::file_type::regular:
    case fs::file_type::directory:
        return true;
    default:
        return false;
    }
}

std::string_view type_name(fs::file_type type) {
    switch (type) {
    case fs::file_type::fifo:
        return "a FIFO";
    case fs::file_type::socket:
        return "a socket";
    case fs::file_type::block:
    case fs::file_type::character:
        return "a device";
    default:
        return "not a regular file";
    }
}

}  // namespace

Result<> refuse_unplain_file(const fs::path& path, std::string_view kept) {
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(path, ec).type();
    // A missing path may set the error code too, yet it is a good answer here: the launcher will
    // create the file.
    if (ec && type != fs::file_type::not_found) {
        return with_context(fs_error(ec), fmt::format("cannot look at {}", display_path(path)));
    }
    if (!opens_without_waiting(type)) {
        return fail(fmt::format("{} is {}, where the launcher keeps {} of its own; remove it and try again",
                                display_path(path), type_name(type), kept));
    }
    return {};
}

// The kept text only words the message; a path's type is judged alike whether a file or a folder
// belongs there.
Result<> refuse_unplain_own_files(const fs::path& install_dir) {
    const fs::path archive = cache_archive_path(install_dir);
    TRY(refuse_unplain_file(install_record_path(install_dir), "a file"));
    TRY(refuse_unplain_file(install_record_temp_path(install_dir), "a file"));
    TRY(refuse_unplain_file(cache_dir_path(install_dir), "a folder"));
    TRY(refuse_unplain_file(archive, "a file"));
    TRY(refuse_unplain_file(resume_record_path(archive), "a file"));
    TRY(refuse_unplain_file(parts_record_path(archive), "a file"));
    TRY(refuse_unplain_file(holes_record_path(archive), "a file"));
    TRY(refuse_unplain_file(hole_probe_path(archive), "a file"));
    return refuse_unplain_file(unpack_mark_path(install_dir), "a file");
}

bool unfinished_job_left(const fs::path& install_dir) {
    std::error_code ec;
    // Either leftover is enough. The link itself is looked at, so a dangling one counts as there,
    // while a look that fails counts as absent.
    return unpack_incomplete(install_dir) || fs::exists(fs::symlink_status(install_record_temp_path(install_dir), ec));
}

void remove_files_of_other_unpacks(const fs::path& install_dir, const sevenz::Header& header) {
    remove_dropped(install_dir, files_not_in(header, files_named_by_unpack_mark(install_dir)));
}

Result<> clear_unfinished_job(const fs::path& install_dir, const sevenz::Header& header) {
    logging::install_log().info("the last job in {} did not finish, and every file holds: it counts as installed again",
                                display_path(install_dir));
    remove_files_of_other_unpacks(install_dir, header);
    TRY(flush_client_files(install_dir));
    const fs::path temporary = install_record_temp_path(install_dir);
    std::error_code ec;
    // Removing a path that is not there sets no error, so a folder with only the mark left passes.
    fs::remove(temporary, ec);
    if (ec) return with_context(fs_error(ec), fmt::format("cannot remove {}", display_path(temporary)));
    // Comes after each step that can fail: an early return above leaves the mark, and the next
    // repair tries again.
    TRY(mark_unpack_finished(install_dir));
    remove_cache_if_empty(cache_dir_path(install_dir));
    return {};
}

}  // namespace launcher
