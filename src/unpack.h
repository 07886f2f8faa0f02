// The unpack step of an install: every entry of the downloaded 7z archive
// written into the install folder, entries whose names would land outside it
// skipped with a warning.
//
// Runs on the install worker thread. The 7z reader is libarchive; it checks
// the CRCs of the entry data itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "entry_name.h"
#include "error.h"
#include "progress.h"

namespace launcher {

// Unpacks `archive` into `install_dir`. Sends Unpacking events through
// `sink`; ends with "cancelled" when `cancel` is set at an entry, during a
// copy or after the last entry.
Result<> unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& install_dir,
                        const CancelFlag& cancel, ProgressSink& sink);

// --- The pieces, for the tests ------------------------------------------------

// The counters one unpack shares across its entries.
struct UnpackState {
    std::filesystem::path install_dir;
    CancelFlag cancel;
    ProgressSink* sink = nullptr;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::uint64_t last_reported = 0;
    std::vector<char> buffer;  // the copy buffer, CHUNK_SIZE bytes
};

struct ArchiveEntry {
    enum class Kind { File, Folder, Link };
    std::string name;  // as stored, UTF-8
    Kind kind = Kind::File;
    std::uint64_t size = 0;
};

// The data of one entry, read in pieces; 0 bytes means its end.
class EntryStream {
public:
    virtual ~EntryStream() = default;
    virtual Result<std::size_t> read(std::span<char> into) = 0;
};

enum class EntryOutcome { Continue, Stop };

// Writes one entry. Stop when the job was cancelled; an error is the I/O
// error (or the reader's error while reading the data) without context.
Result<EntryOutcome> extract_entry(UnpackState& state, const ArchiveEntry& entry, EntryStream& data);

}  // namespace launcher
