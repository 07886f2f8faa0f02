// The seam between the unpack and the code that reads archives. An
// ArchiveReader lists the archive's entries (and its 7z folders) when it is
// opened, and later decodes the data of the entries an unpack plan writes
// (unpack_plan.h). Two readers sit behind it: the launcher's own 7z reader
// (reader_7z.h), which decodes on a pool of threads, and libarchive
// (reader_libarchive.h), on one thread, for coders the own reader lacks.
// reader_choice.h is the one place that chooses between them; this header
// is the interface alone and knows neither.
//
// A reader is opened, listed and decoded on one thread (the install worker,
// or launcher-cli's for check); the own reader starts and joins its decoding
// threads inside decode().
//
// The listing (and the plan made from it) is a plain value, not tied to the
// open file. A plan narrowed to some entries (narrow_plan) has the reader
// decode only those: so a repair writes the files that differ through the
// own reader over the sparse copy of the archive its part fetch filled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "job/job_control.h"
#include "job/progress_meter.h"

namespace launcher {

enum class EntryKind : std::uint8_t {
    File,    // a file, with data or empty
    Folder,
    Link,    // a symbolic or hard link; never created
    Anti,    // a deletion marker of an update archive; never applied
};

// One entry as the archive stores it. An archive may hold millions, so it
// stays small: the name and where the data lies, nothing per entry beyond.
struct ArchiveEntry {
    std::string name;  // as stored, UTF-8 (either slash)
    EntryKind kind = EntryKind::File;
    std::uint64_t size = 0;           // a file's bytes of data; 0 for an empty file
    std::optional<std::uint32_t> crc;  // when the archive stores one
    // Where the data lies, for the own 7z reader: its folder and the offset
    // in that folder's output (0 for other readers and entries without data).
    std::uint32_t folder = 0;
    std::uint64_t offset = 0;
};

// A 7z folder (not a folder entry): one run of packed data through its coders.
struct ArchiveFolder {
    std::vector<std::string> coders;  // method names, main coder first
    bool supported = false;           // the own reader decodes it (the fast path)
    bool encrypted = false;           // an AES coder: it needs a password, which the launcher has none of
    std::uint64_t packed_size = 0;
    std::uint64_t unpack_size = 0;
    std::size_t segments = 1;         // parts that decode on their own (LZMA2 dictionary resets)
    // Why its parts could not be found (a damaged LZMA2 chunk header); the
    // own reader's decode fails with it once it needs the folder.
    std::optional<Error> damage;
    // The dictionary size of a folder that is LZMA2 alone (the folders the
    // own reader splits at dictionary resets); 0 for any other folder.
    std::uint64_t lzma2_dictionary = 0;
};

struct ArchiveListing {
    // As the own 7z reader read the header; empty when it could not (a
    // header packed with a coder it lacks).
    std::vector<ArchiveFolder> folders;
    std::vector<ArchiveEntry> entries;  // in the archive's order
    std::size_t parallel_parts = 0;    // tasks that decode in parallel
};

// Where a decode writes and what it reports to.
struct DecodeRun {
    std::filesystem::path install_dir;
    JobControl control;
    // Hears the bytes written so far, from 0, on the thread that called
    // decode(); never null. Its total and the start of its counting are
    // the caller's.
    ProgressMeter* meter = nullptr;
    unsigned threads = 0;          // decoding threads; 0: one per logical processor
    std::uint64_t memory_budget = 0;  // decoder memory at most (UnpackOptions)
};

struct UnpackPlan;

class ArchiveReader {
public:
    virtual ~ArchiveReader() = default;

    virtual const ArchiveListing& listing() const = 0;

    // Writes the data of every entry the plan writes (EntryAction::Write;
    // `plan` was made from listing(), its entries match one to one) into
    // run.install_dir / target, counting them on run.meter as it goes; folders
    // and empty files are the unpack's own. Returns early without error when
    // cancelled; the error is the text for "unpacking failed: {}".
    virtual Result<> decode(const UnpackPlan& plan, const DecodeRun& run) = 0;
};

}  // namespace launcher
