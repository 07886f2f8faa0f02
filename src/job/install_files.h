// The names of the files an install folder holds of the launcher's own, and
// where each lies. Every step that opens one of them asks here, so the names
// are written once.
//
//   <install>/.launcher-record                 the install record
//   <install>/.launcher-record.tmp             the next record, before its rename
//   <install>/.launcher-lock                   held by the job at work in the folder
//   <install>/.launcher-cache/                 the cache, removed once empty
//   <install>/.launcher-cache/client.7z        the archive while it downloads
//   <install>/.launcher-cache/client.7z.resume the download's resume record
//   <install>/.launcher-cache/client.7z.parts  the record of the parts a repair or update fetched
//   <install>/.launcher-cache/client.7z.holes  the record of the bytes the unpack gave back (and .holes.new)
//   <install>/.launcher-cache/client.7z.probe  a moment's file: does the volume give back punched space?
//   <install>/.launcher-cache/unpack-incomplete the mark of an unfinished unpack
//   <install>/.launcher-cache/staged/          an update's new files, until they move into place
//
// The resume record lies beside whichever archive file a download writes
// (launcher-cli download writes any path), so it is named from the archive.
// Plain path arithmetic; any thread may call these.
#pragma once

#include <filesystem>
#include <string_view>

namespace launcher {

inline constexpr std::string_view CACHE_DIR_NAME = ".launcher-cache";
inline constexpr std::string_view ARCHIVE_FILE_NAME = "client.7z";
inline constexpr std::string_view UNPACK_MARK_NAME = "unpack-incomplete";
inline constexpr std::string_view STAGING_DIR_NAME = "staged";
inline constexpr std::string_view INSTALL_RECORD_NAME = ".launcher-record";
inline constexpr std::string_view INSTALL_LOCK_NAME = ".launcher-lock";

// install_dir/.launcher-cache
std::filesystem::path cache_dir_path(const std::filesystem::path& install_dir);

// install_dir/.launcher-cache/client.7z
std::filesystem::path cache_archive_path(const std::filesystem::path& install_dir);

// install_dir/.launcher-cache/unpack-incomplete
std::filesystem::path unpack_mark_path(const std::filesystem::path& install_dir);

// install_dir/.launcher-cache/staged
std::filesystem::path staging_dir_path(const std::filesystem::path& install_dir);

// install_dir/.launcher-record, and the temporary name it is written under.
std::filesystem::path install_record_path(const std::filesystem::path& install_dir);
std::filesystem::path install_record_temp_path(const std::filesystem::path& install_dir);

// install_dir/.launcher-lock
std::filesystem::path install_lock_path(const std::filesystem::path& install_dir);

// archive.resume beside the archive; a resume record at `record` is written
// under record.new first.
std::filesystem::path resume_record_path(const std::filesystem::path& archive);
// The record of the parts a repair or an update fetched into a sparse copy
// of the archive ("client.7z.parts"), so that the next one after a cancel or
// a lost connection fetches them no more.
std::filesystem::path parts_record_path(const std::filesystem::path& archive);
std::filesystem::path resume_record_temp_path(const std::filesystem::path& record);
// The record beside an archive file some of whose bytes the unpack behind
// the download gave back to the volume ("client.7z.holes"): those read as
// zeros, so the file is no archive to read whole.
std::filesystem::path holes_record_path(const std::filesystem::path& archive);
// The small file that tries whether the archive's volume gives back the
// space of punched bytes ("client.7z.probe"), removed at once.
std::filesystem::path hole_probe_path(const std::filesystem::path& archive);

}  // namespace launcher
