/*
 * Tries Reader7z first, then ends in one of four ways: a refusal, a libarchive reader without
 * folder data, a libarchive reader given the folders already read, or the 7z reader itself. The
 * two lambdas put the same archive name on an error whichever reader it came from.
 */
#include "unpack/reader_choice.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "unpack/reader_7z.h"
#include "unpack/reader_libarchive.h"

namespace launcher {

Result<std::unique_ptr<ArchiveReader>> open_archive_reader(const std::filesystem::path& archive) {
    auto cannot_open = [&](Error error) {
        return with_context(std::move(error), fmt::format("cannot open {}", display_path(archive)));
    };
    auto with_libarchive = [&](std::vector<ArchiveFolder> folders) -> Result<std::unique_ptr<ArchiveReader>> {
        auto reader = ReaderLibarchive::open(archive, std::move(folders));
        if (!reader) return cannot_open(std::move(reader).error());
        return std::unique_ptr<ArchiveReader>(std::move(*reader));
    };

    auto own = Reader7z::open(archive);
    if (!own && own.error().is(ErrorKind::UnsupportedCoder)) {
        logging::install_log().debug("{}; unpacking with libarchive", own.error());
        // The header could not be decoded, so there are no folders to pass on; ReaderLibarchive
        // then judges parallel_parts from the entry sizes alone.
        return with_libarchive({});
    }
    if (!own) return cannot_open(std::move(own).error());
    // libarchive would fail too, and only at the folder's first byte.
    if (auto undecodable = (*own)->undecodable()) return cannot_open(Error(*undecodable));
    if (!(*own)->decodes_every_folder()) {
        logging::install_log().debug("coder {} is not on the fast path; unpacking with libarchive",
                                     (*own)->unsupported_coder());
        // Taken before reset() destroys the reader that holds them.
        std::vector<ArchiveFolder> folders = (*own)->listing().folders;
        own->reset();  // closes the file before libarchive opens it
        return with_libarchive(std::move(folders));
    }
    return std::unique_ptr<ArchiveReader>(std::move(*own));
}

}  // namespace launcher
