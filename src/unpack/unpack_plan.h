// The unpack's plan: what an unpack does with an archive, decided from the
// reader's listing before anything is written. For every entry where it goes
// or why it is skipped; the total; the game executable; the parts that decode
// in parallel; whether a folder is encrypted. The unpack executes the plan
// (unpack.h) and `launcher-cli check` prints it, so what check says is what
// the unpack does.
//
// The entry rules live here and nowhere else:
// - a name that would land outside the install folder, or that Windows
//   cannot hold, is skipped (entry_name.h);
// - links are never created: a link could point anywhere, and the files
//   written after it through the link would land there;
// - deletion markers of update archives are not applied;
// - two file entries that name one file (also by letter case alone, as
//   Windows compares names: fold_case_as_windows) are written as a
//   sequential unpack would leave them:
//   the later one wins, the earlier one is skipped (the own reader would
//   otherwise decode both at once into the same file and mix their bytes);
// - an empty file is created (or truncated), a folder entry made;
// - the game executable is the rule of game_files.h: the written file at the
//   shallowest depth, the first in the archive among equals.
//
// A plain value with pure functions; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "unpack/archive_reader.h"

namespace launcher {

enum class EntryAction {
    Write,        // a file with data: the reader decodes it into the target
    CreateEmpty,  // an empty file, created (or truncated)
    MakeFolder,
    Skip,
};

enum class SkipReason {
    None,
    DeletionMarker,
    Outside,          // the name would land outside the install folder
    NotForWindows,    // a name Windows cannot hold
    Link,
    ReplacedByLater,  // a later entry names the same file
    NotWanted,        // left out of a narrowed plan (narrow_plan)
    Root,             // a folder entry "." : the install folder itself, already there
};

// One entry's decision. It points into the listing the plan was made from
// (which must outlive the plan) and keeps no path of its own: an archive may
// hold millions of entries, and target() is quick to work out again.
struct PlannedEntry {
    const ArchiveEntry* entry = nullptr;
    EntryAction action = EntryAction::Skip;
    SkipReason skipped = SkipReason::None;

    // Relative to the install folder; empty when skipped.
    std::filesystem::path target() const;
};

struct UnpackPlan {
    std::vector<ArchiveFolder> folders;
    std::vector<PlannedEntry> entries;  // one per listed entry, in the archive's order
    // Bytes of file data, of skipped files too: the free-space check's need
    // and the total the unpack's progress counts to (skipped data never counts
    // as done; the last count still reaches the total).
    std::uint64_t total = 0;
    std::size_t parallel_parts = 0;
    std::optional<std::filesystem::path> game_exe;  // relative to the install folder
    bool encrypted = false;                         // a folder needs a password: the unpack fails on it

    std::size_t files() const;    // entries written or created empty
    // Those entries' targets, relative to the install folder.
    std::vector<std::filesystem::path> file_targets() const;
    std::size_t folders_made() const;
};

// The plan of `listing`, which must outlive it (its entries point into it).
UnpackPlan plan_unpack(const ArchiveListing& listing);
// The plan's entries point into the listing, which must outlive it.
UnpackPlan plan_unpack(ArchiveListing&&) = delete;

// The plan narrowed to the entries flagged in `wanted` (by index, as the
// listing has them; an entry past its end is not wanted): a repair or an
// update writes the files that differ and the folders, and nothing else,
// with the steps and the reader of any unpack. Every other entry is skipped,
// without a warning (SkipReason::NotWanted); an entry the plan skipped
// already keeps its reason. The total is the data of the files still
// written, what the decode's progress counts to; the game executable
// is the full plan's.
UnpackPlan narrow_plan(UnpackPlan plan, const std::vector<bool>& wanted);

// How the folder was packed, for check's advice. 7-Zip on 4 or more threads
// (two LZMA2 block threads of two each at the usual levels) packs an LZMA2
// stream in blocks that each restart the dictionary: lzma2_block_size bytes
// of output, 4 x dictionary within 1 MiB .. 256 MiB, at least the
// dictionary, rounded up to whole MiB. On 3 threads or fewer the stream is
// one block, which decodes on one core however long it is.
std::uint64_t lzma2_block_size(std::uint64_t dictionary);

// The segments a folder that is LZMA2 alone would have had 7-Zip packed it
// on 4 or more threads; 1 for any other folder (nothing would split it).
std::uint64_t segments_on_many_threads(const ArchiveFolder& folder);

// A folder long enough that 7-Zip on 4 or more threads would have split it,
// yet one segment: packed on 3 threads or fewer, it unpacks on one core.
bool packed_on_few_threads(const ArchiveFolder& folder);

// The warning the unpack logs for a skipped entry ("skipping link entry:
// {name}", ...); empty for entries it does not warn about (not skipped, or a
// deletion marker, which it logs at debug level only).
std::string skip_warning(const PlannedEntry& entry);

}  // namespace launcher
