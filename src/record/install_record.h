// The install record: what the launcher keeps of the archive an install came
// from, so that the install can be checked (verify) and later mended or
// brought up to date from the archive on the server after the archive
// itself is gone. It holds the archive's URL, its validator (for conditional
// and ranged requests) and length, the bytes of its header exactly as they
// were in the archive (sevenz/header_bytes.h), and the segments of its
// folders: those are found by scanning the packed data, which is not kept,
// and a repair fetches them by range.
//
// The record is the file .launcher-record in the install folder, beside the
// cache folder rather than in it (the cache goes after an install): it
// moves and goes with the folder and needs nothing of the settings folder.
// It is written once an unpack has finished (flushed, then renamed over the
// old one) and removed as soon as an unpack begins to write, so it never
// describes files that another archive wrote.
//
// Read back it is outside input, like the archive: the file's length and
// CRC, every field and count is checked, the header is parsed again with
// every check of the 7z reader and the segments are checked against it.
//
// Plain values and functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/archive_validator.h"
#include "sevenz/archive.h"
#include "sevenz/header_bytes.h"
#include "job/install_files.h"

namespace launcher {

// Where the archive came from; an unpack of a local archive knows neither.
// `url` is the server it came from (the archive's own URL or one of its
// mirrors), the one whose validator this is: what validator_of
// (net/archive_validator.h) made of the head the archive came with.
// `urls` is the list the install was made from, the archive's URL first and
// then its mirrors, as the job had them; empty for a local archive and in a
// record an older launcher wrote, which kept only the one URL.
struct ArchiveOrigin {
    std::string url;
    ArchiveValidator validator;
    std::vector<std::string> urls{};
};

// Whether an install made from `origin` came from the archive that the list
// `urls` (its first URL, then its mirrors) names: one URL is in both.
bool same_archive_list(const ArchiveOrigin& origin, std::span<const std::string> urls);

struct InstallRecord {
    ArchiveOrigin origin;
    sevenz::HeaderBytes header_bytes;  // the archive's length too
    // Per folder of the header, its segments as folder_segments finds them.
    std::vector<std::vector<sevenz::FolderSegment>> segments;
    // Parsed from header_bytes; never stored.
    sevenz::Header header;
};

// The record of the archive file: its header bytes captured as they are read,
// its folders' segments scanned. Fails where the own 7z reader cannot read
// the header (kind UnsupportedCoder for a header packed with a coder it lacks).
// With `segments` (one list per folder), those are the record's, not scanned:
// an archive whose used bytes were given back holds no chunk headers there.
Result<InstallRecord> record_archive(const std::filesystem::path& archive, ArchiveOrigin origin,
                                     const std::vector<std::vector<sevenz::FolderSegment>>* segments = nullptr);

// The record's bytes, and the record from bytes with every check.
std::string encode_record(const InstallRecord& record);
Result<InstallRecord> decode_record(std::span<const std::uint8_t> bytes);

// Writes the record in place of the one there, flushed, never torn.
Result<> write_install_record(const std::filesystem::path& install_dir, const InstallRecord& record);

// The record of the install, or nothing when there is none; an error (with
// the file named) when it is there and cannot be read or trusted.
Result<std::optional<InstallRecord>> read_install_record(const std::filesystem::path& install_dir);

// After an unpack of `archive` into `install_dir` finished: the archive's
// record made and written there.
Result<> keep_install_record(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                             ArchiveOrigin origin);

// Removes the record; one that is not there is no error.
Result<> remove_install_record(const std::filesystem::path& install_dir);

}  // namespace launcher
