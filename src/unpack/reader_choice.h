// The seam's one choice of reader (archive_reader.h): the launcher's own 7z
// reader wherever it decodes the whole archive, libarchive for the rest. The
// code that opens an archive file to unpack or check it asks here, and so
// names neither reader; a job that knows it needs the own reader (a repair
// over its fetched parts) opens that one itself.
//
// Called on the thread that then lists and decodes (the install worker, or
// launcher-cli's for check).
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "unpack/archive_reader.h"

namespace launcher {

// Opens `archive` with the own 7z reader, or with libarchive when the own
// reader's error is of kind UnsupportedCoder (a packed header it cannot
// decode) or one of the folders needs a coder it lacks. The error is "cannot
// open {archive}: ..."; of kind Encrypted when the header needs a password.
// An archive with a coder neither reader decodes is refused here, in words
// that name it, rather than at its first byte in the unpack.
Result<std::unique_ptr<ArchiveReader>> open_archive_reader(const std::filesystem::path& archive);

}  // namespace launcher
