/*
 * Builds the paths of the launcher's own files, either by joining fixed names onto the install
 * folder or by appending a suffix to a file's full name; nothing here touches the disk, so a
 * returned path does not mean the file exists.
 */
#include "job/install_files.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

fs::path with_suffix(fs::path path, std::string_view suffix) {
    path += fs::path(suffix);
    return path;
}

}  // namespace

fs::path cache_dir_path(const fs::path& install_dir) { return install_dir / CACHE_DIR_NAME; }

fs::path cache_archive_path(const fs::path& install_dir) { return cache_dir_path(install_dir) / ARCHIVE_FILE_NAME; }

fs::path unpack_mark_path(const fs::path& install_dir) { return cache_dir_path(install_dir) / UNPACK_MARK_NAME; }

fs::path staging_dir_path(const fs::path& install_dir) { return cache_dir_path(install_dir) / STAGING_DIR_NAME; }

fs::path install_record_path(const fs::path& install_dir) { return install_dir / INSTALL_RECORD_NAME; }

fs::path install_record_temp_path(const fs::path& install_dir) {
    return with_suffix(install_record_path(install_dir), ".tmp");
}

fs::path install_lock_path(const fs::path& install_dir) { return install_dir / INSTALL_LOCK_NAME; }

fs::path resume_record_path(const fs::path& archive) { return with_suffix(archive, ".resume"); }

fs::path parts_record_path(const fs::path& archive) { return with_suffix(archive, ".parts"); }

fs::path holes_record_path(const fs::path& archive) { return with_suffix(archive, ".holes"); }

fs::path hole_probe_path(const fs::path& archive) { return with_suffix(archive, ".probe"); }

// Takes a record's path, not the archive's: client.7z.holes gives client.7z.holes.new.
fs::path resume_record_temp_path(const fs::path& record) {
    return with_suffix(record, ".new");
}

}  // namespace launcher
