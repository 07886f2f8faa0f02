// The own 7z reader behind the archive-reader seam (archive_reader.h): the
// header parsed by sevenz/, the data decoded in parallel by
// parallel_decode.h, straight into the target files. It reads an archive
// file whole (open), or a repair's sparse copy of one whose header came by
// ranges (open_with_header).
//
// Opened, listed and decoded on one thread; decode() runs its pool inside.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "unpack/archive_reader.h"
#include "sevenz/archive.h"

namespace launcher {

struct DecodeJob;
struct UnpackPlan;

// The parallel decode's job for `plan` over `archive`, as a reader's decode
// was asked to run it (`segments`: the folders' segments, as DecodeJob has them).
DecodeJob decode_job_of(const sevenz::OpenArchive& archive, const UnpackPlan& plan, const DecodeRun& run,
                        const std::vector<Result<std::vector<sevenz::FolderSegment>>>& segments);

class Reader7z final : public ArchiveReader {
public:
    // Reads the header and finds the segments of every folder it decodes.
    // The error has no "cannot open" context; it is of kind UnsupportedCoder
    // when the header is packed with a coder this reader lacks.
    static Result<std::unique_ptr<Reader7z>> open(const std::filesystem::path& archive);
    // The file `archive` read with a header read apart from it (by ranges,
    // from its server) and every folder's segments known already: the sparse
    // copy of the archive a repair's part fetch fills, which holds the parts
    // it fetched and holes elsewhere, so that only a plan narrowed to the
    // files in those parts (narrow_plan) decodes from it. The error names
    // the file.
    static Result<std::unique_ptr<Reader7z>> open_with_header(
        const std::filesystem::path& archive, const sevenz::Header& header,
        std::vector<std::vector<sevenz::FolderSegment>> segments);

    // Whether every folder's coders have a decoder here; when not, the
    // archive is libarchive's (the listing's folders still describe it) and
    // the first coder without a decoder is named for the log.
    bool decodes_every_folder() const { return unsupported_coder_.empty(); }
    const std::string& unsupported_coder() const { return unsupported_coder_; }
    // Why no reader of the launcher would unpack the archive, when a coder
    // of it is one neither reader decodes (sevenz::undecodable_text).
    const std::optional<std::string>& undecodable() const { return undecodable_; }

    const ArchiveListing& listing() const override { return listing_; }
    Result<> decode(const UnpackPlan& plan, const DecodeRun& run) override;

private:
    explicit Reader7z(sevenz::OpenArchive archive) : archive_(std::move(archive)) {}
    // The listing from the header, whose entries it then drops (an archive
    // may have millions; the listing holds all the reader needs of them).
    void list_header_once();

    sevenz::OpenArchive archive_;
    ArchiveListing listing_;
    std::string unsupported_coder_;
    std::optional<std::string> undecodable_;
    std::vector<Result<std::vector<sevenz::FolderSegment>>> segments_;  // per folder
};

// The listing of a header read without its archive (an install record, a
// header fetched by range): entries and folders as Reader7z::open lists
// them, but one segment a folder (finding the others needs the packed data)
// and no parallel parts.
ArchiveListing list_header(const sevenz::Header& header);

}  // namespace launcher
