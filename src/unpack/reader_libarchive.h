// libarchive's 7z reader behind the archive-reader seam (archive_reader.h),
// for archives whose coders the launcher's own reader lacks (BZip2, Deflate,
// AES, ...). It decodes on one thread, in the archive's order.
//
// Opened, listed and decoded on one thread. The archive is read twice: at
// open for the listing (libarchive parses the whole 7z header at the first
// entry and skips data it is not asked for without decoding it), and in
// decode() for the data of the entries the plan writes.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "base/error.h"
#include "unpack/archive_reader.h"

namespace launcher {

class ReaderLibarchive final : public ArchiveReader {
public:
    // Lists the archive. `folders` are its 7z folders as the own reader read
    // them (libarchive does not tell them), empty when it could not. The
    // error has no "cannot open" context; it is of kind Encrypted when the
    // header needs a password.
    static Result<std::unique_ptr<ReaderLibarchive>> open(const std::filesystem::path& archive,
                                                          std::vector<ArchiveFolder> folders);

    const ArchiveListing& listing() const override { return listing_; }
    // An entry whose data needs a password fails it with kind Encrypted.
    Result<> decode(const UnpackPlan& plan, const DecodeRun& run) override;

private:
    explicit ReaderLibarchive(std::filesystem::path archive) : archive_(std::move(archive)) {}

    std::filesystem::path archive_;
    ArchiveListing listing_;
};

}  // namespace launcher
