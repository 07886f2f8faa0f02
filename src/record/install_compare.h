// Which files of an archive's header differ from an install, and which
// packed parts of the archive hold them. verify asks it of the install
// record's header; a repair asks it of the header of the archive on the
// server, and an update of the newer one, and fetch only the parts it names.
//
// The files compared are those the unpack writes (the plan of
// unpack_plan.h, made from the header with the unpack's own name rules):
// every file with data or empty, at the target the unpack gave it. Skipped
// entries, folders and files the player added are not looked at. A file
// differs when it is missing, is not a plain file (a folder or a link in its
// place), has another size, cannot be read, or its bytes do not have the
// header's CRC. The CRCs are computed on a small pool of threads, large
// files in pieces whose CRCs are joined.
//
// compare_install runs on the calling thread and starts and joins its pool
// inside; the results are plain values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "job/job_control.h"
#include "sevenz/archive.h"

namespace launcher {

enum class FileState {
    Missing,
    NotAFile,    // a folder, a link or another kind of file in its place
    WrongSize,
    Damaged,     // the size holds, the CRC does not
    Unreadable,  // it could not be opened or read (the detail says why)
};

struct FileFinding {
    std::size_t entry = 0;             // index in the header's entries
    std::filesystem::path target;      // relative to the install folder
    FileState state = FileState::Missing;
    std::uint64_t expected_size = 0;
    std::optional<std::uint64_t> found_size;  // for WrongSize
    std::string detail;                       // for Unreadable
};

// A part of the archive that decodes on its own: an LZMA2 segment, or a
// whole folder of other coders.
struct PackedPart {
    std::uint32_t folder = 0;
    std::size_t segment = 0;    // in the folder's segments
    std::uint64_t offset = 0;   // of its packed bytes in the archive
    std::uint64_t size = 0;     // packed bytes
    bool operator==(const PackedPart&) const = default;
};

struct InstallComparison {
    std::size_t files = 0;       // files compared
    std::uint64_t bytes = 0;     // their bytes, as the header has them
    std::size_t without_crc = 0; // of them, files whose size alone could be compared
    std::vector<FileFinding> differing;  // in the archive's order
    // The parts that hold the data of differing files, in the archive's
    // order; an empty file needs none.
    std::vector<PackedPart> parts;

    bool intact() const { return differing.empty(); }
    std::uint64_t packed_bytes() const;
};

struct CompareOptions {
    unsigned threads = 0;  // CRC threads; 0: one per logical processor (at most MAX_COMPARE_THREADS)
    JobControl control;    // cancels between reads
    // Hears the bytes of the files read so far (of the bytes the header
    // gives the files whose size holds), on the calling thread, now and
    // then while the CRCs are computed.
    std::function<void(std::uint64_t done)> on_progress;
};

inline constexpr unsigned MAX_COMPARE_THREADS = 64;

// Compares the install in `install_dir` with `header`; `segments` are the
// header's folders' segments (the record's, or one whole-folder segment
// each). Fails only when cancelled; a file that cannot be read is a
// finding, not a failure.
Result<InstallComparison> compare_install(const sevenz::Header& header,
                                          std::span<const std::vector<sevenz::FolderSegment>> segments,
                                          const std::filesystem::path& install_dir, const CompareOptions& options = {});

// The parts of the archive that hold bytes [begin, end) of folder `folder`'s
// output (none for an empty range); a folder without segments is one part.
std::vector<PackedPart> parts_holding(const sevenz::Header& header,
                                      std::span<const std::vector<sevenz::FolderSegment>> segments,
                                      std::uint32_t folder, std::uint64_t begin, std::uint64_t end);

}  // namespace launcher
