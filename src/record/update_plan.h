// Which packed bytes of the archive at the URL a repair or an update has to
// fetch, decided from the install record and the header of that archive.
//
// The header says where every folder's packed data lies, but not where an
// LZMA2 folder's segments begin inside it (their chunk headers are spread
// through the packed stream). 7-Zip on 4 or more threads cuts an LZMA2
// stream into blocks at fixed unpacked offsets (lzma2_block_size) and packs
// each block on its own, the same bytes always giving the same packed bytes;
// so a block of the new folder whose unpacked bytes are those of a segment of
// the record (every file in it at the same offset with the same size and
// CRC, in a folder with the same coder) has that segment's packed size. A
// folder is then a row of pieces: known ones (such blocks, with their packed
// sizes) and unknown stretches between them. Known pieces before the first
// unknown stretch are placed from the folder's start, those after the last
// from its end; the last unknown stretch fills what lies between; an earlier
// unknown stretch is fetched while its chunk headers are walked, which tells
// where it ends, when anything after it is needed. For the same archive as
// the record (same validator, size and header bytes) every segment of the
// record is a known piece.
//
// Plain values and functions; any thread. update_download_size reads the
// header through the remote source, which blocks the calling thread for each
// fetch it makes.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "record/install_record.h"
#include "job/job_control.h"
#include "net/remote_archive.h"
#include "sevenz/archive.h"

namespace launcher {

// A stretch of a folder's output that decodes on its own (or a row of them).
struct FolderPiece {
    std::uint64_t begin = 0, end = 0;  // in the folder's output
    // Known: the record's segment of the same bytes. Unknown: nullopt.
    std::optional<std::uint64_t> packed_size;
    std::uint64_t cost = 0;       // LZMA-coded bytes, when known
    std::uint64_t estimate = 0;   // packed size, or a guess for an unknown piece
    bool needed = false;          // holds data of a file to be written
    // That data, in the folder's output: merged stretches, in order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> needed_spans;
};

struct FolderUpdate {
    std::uint32_t folder = 0;
    std::uint64_t packed_offset = 0;  // of the folder's packed data in the archive
    std::uint64_t packed_size = 0;
    // An LZMA2 folder cut into pieces; otherwise the folder is one piece,
    // decoded whole.
    bool split = false;
    // The output size of the blocks 7-Zip cut the stream into (the record's
    // segments tell it, else the dictionary does); 0 when not split.
    std::uint64_t block = 0;
    std::vector<FolderPiece> pieces;  // in order, covering the folder's output
    // Where this folder's output lay in the record's archive, file by file
    // (the files of the same names), and that archive's segments (pointing
    // into the record the plan was made from): how the output likely packs,
    // for the guesses below. Empty without a record.
    struct OldPlace {
        std::uint64_t begin = 0, end = 0;  // in this folder's output
        std::uint32_t folder = 0;          // the record's folder
        std::uint64_t old_begin = 0;       // in that folder's output
    };
    std::vector<OldPlace> old_places;  // by begin
    const std::vector<std::vector<sevenz::FolderSegment>>* old_segments = nullptr;

    bool needed() const;
};

// The packed bytes output [begin, end) of the unknown `piece` likely takes:
// its share of the piece's estimate, by how the record's archive packed the
// same files (a patch leaves most of them as they were; a new one counts at
// the old archive's mean rate), else by size.
std::uint64_t guess_packed(const FolderUpdate& folder, const FolderPiece& piece, std::uint64_t begin,
                           std::uint64_t end);

// The stretches of the folder's output from `piece` (unknown) to `out_end`
// that a fetch decodes to write its needed data: each needed span widened
// to the blocks that hold it (7-Zip resets the dictionary at their starts),
// touching ones joined; the whole stretch when the folder has no blocks.
std::vector<std::pair<std::uint64_t, std::uint64_t>> needed_blocks(const FolderUpdate& folder,
                                                                   const FolderPiece& piece, std::uint64_t out_end);

struct UpdatePlan {
    std::vector<FolderUpdate> folders;  // one per folder of the new header
};

// What of the archive behind `header` must be fetched to write the entries
// flagged in `needed` (one flag per entry of `header`). `record` (may be
// null) is the install's record; `same_archive` says it describes the very
// archive of `header`.
UpdatePlan plan_update(const sevenz::Header& header, const std::vector<bool>& needed, const InstallRecord* record,
                       bool same_archive);

// The packed bytes the plan fetches: known pieces that are needed, unknown
// ones that must be walked past, and of an unknown stretch that is needed,
// as far as the block of its last needed byte (their guessed sizes).
std::uint64_t planned_download(const UpdatePlan& plan);

// Whether the header's bytes are those the record keeps: the very archive.
bool same_archive(const sevenz::HeaderBytes& bytes, const InstallRecord& record);

// Per entry of `header`: whether an install that holds the record's files
// must write it, judged from the record alone (its target, size or CRC
// differ from the record's header, or the record lacks it).
std::vector<bool> entries_changed_since(const sevenz::Header& header, const InstallRecord& record);
// The same, telling a file the record lacks (added) from one it holds
// otherwise (changed).
enum class EntryChange { None, Changed, Added };
std::vector<EntryChange> entry_changes_since(const sevenz::Header& header, const InstallRecord& record);

// What the probe (net/archive_probe.h: the start header by a range) tells of
// the archive at a URL whose server serves ranges and names its version.
struct ArchiveProbe {
    RemoteArchive archive;
    std::vector<std::uint8_t> start;  // its first bytes
    ArchiveValidator validator;       // for the install record
};
// The probe, or why the archive cannot be read by ranges (a server that
// sends the whole archive, or names no version): the error only for a
// request that failed outright (no answer, a refused certificate, 404).
// Blocks the calling thread for one request.
Result<std::variant<ArchiveProbe, std::string>> probe_archive(const std::string& url, const HttpsOptions& options,
                                                              const JobControl& control);

// The packed bytes an update of the install described by `record` to the
// archive behind `remote` would fetch (its header excluded), judged from the
// record alone: files on disk are not read.
Result<std::uint64_t> update_download_size(const InstallRecord& record, const RemoteSource& remote,
                                           const JobControl& control);

// The same, and whether the update changes the install at all: a file of
// the new archive that differs from the record's, or one the record names
// that the new archive dropped (no bytes to fetch, and still an update).
// The same bytes under a new validator change nothing.
struct UpdateEstimate {
    std::uint64_t download = 0;
    bool changes_files = false;
};
Result<UpdateEstimate> estimate_update(const InstallRecord& record, const RemoteSource& remote,
                                       const JobControl& control);

}  // namespace launcher
