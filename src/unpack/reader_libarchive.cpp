#include "unpack/reader_libarchive.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>

#include "base/paths.h"
#include "base/platform.h"
#include "job/chunk.h"
#include "job/output_file.h"
#include "unpack/unpack_plan.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

struct ReaderDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

// The reader's text of its last error, with the system's text when the
// error came from the operating system (a file that cannot be opened).
std::string reader_error_text(archive* reader) {
    const char* text = archive_error_string(reader);
    std::string message = text != nullptr && *text != '\0' ? text : "unknown archive error";
    int code = archive_errno(reader);
    // libarchive borrows EILSEQ (or EFTYPE) for a bad format and EINVAL for
    // misuse; their system texts would only mislead.
    bool borrowed = code == EINVAL || code == EILSEQ;
#ifdef EFTYPE
    borrowed = borrowed || code == EFTYPE;
#endif
    if (code > 0 && !borrowed) {
        // archive_errno is the C runtime's errno, not a system error code.
        message += ": " + errno_error_text(code);
    }
    return message;
}

// The reader's last error; of kind Encrypted when what failed needs a
// password: the entry being read (`entry`), or, with none, the header.
std::unexpected<Error> reader_error(archive* reader, archive_entry* entry = nullptr) {
    bool encrypted = entry != nullptr ? archive_entry_is_data_encrypted(entry) == 1
                                      : archive_read_has_encrypted_entries(reader) == 1;
    return fail(reader_error_text(reader), encrypted ? ErrorKind::Encrypted : ErrorKind::Other);
}

Result<Reader> open_reader(const fs::path& path) {
    Reader reader(archive_read_new());
    if (!reader) return fail("cannot create the archive reader");
    archive_read_support_format_7zip(reader.get());
    constexpr std::size_t READ_BLOCK = 1024 * 1024;
#ifdef _WIN32
    int rc = archive_read_open_filename_w(reader.get(), path.c_str(), READ_BLOCK);
#else
    int rc = archive_read_open_filename(reader.get(), path.c_str(), READ_BLOCK);
#endif
    if (rc != ARCHIVE_OK) return reader_error(reader.get());
    return reader;
}

std::string entry_name(archive_entry* entry) {
#ifdef _WIN32
    // On Windows libarchive derives its UTF-8 name through the ANSI code
    // page, which loses every character outside it; the wide name is whole.
    if (const wchar_t* wide = archive_entry_pathname_w(entry)) {
        // An unpaired surrogate becomes U+FFFD, as in the own reader (the
        // C++ runtime's conversion would throw on it).
        std::wstring units(wide);
        for (std::size_t i = 0; i < units.size(); ++i) {
            const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
            const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
            if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                ++i;
            } else if (high || low) {
                units[i] = 0xFFFD;
            }
        }
        return path_utf8(fs::path(units)).value_or(std::string());
    }
#endif
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8;
    if (const char* native = archive_entry_pathname(entry)) return native;
    return {};
}

ArchiveEntry describe(archive_entry* entry) {
    ArchiveEntry described;
    described.name = entry_name(entry);
    auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
        described.kind = EntryKind::Folder;
    } else if (type == AE_IFLNK || archive_entry_hardlink(entry) != nullptr) {
        described.kind = EntryKind::Link;
    }
    if (described.kind == EntryKind::File && archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
        described.size = static_cast<std::uint64_t>(archive_entry_size(entry));
    }
    return described;
}

// Copies the data of the current entry into `target`. False when the job was
// cancelled (the file closes with what it has); the error is the I/O error,
// or the reader's, without context.
Result<bool> write_entry(archive* reader, archive_entry* entry, const fs::path& target, const DecodeRun& run,
                         std::uint64_t& done, std::vector<char>& buffer) {
    TRY(make_folders(target.parent_path(), run.install_dir));
    auto named = [&](Error error) { return std::unexpected(file_error(std::move(error), target)); };
    auto created = OutputFile::create(target, run.install_dir);
    if (!created) return named(std::move(created).error());
    OutputFile file = std::move(*created);
    while (true) {
        if (run.control.cancelled()) return false;
        la_ssize_t got = archive_read_data(reader, buffer.data(), buffer.size());
        if (got < 0) return reader_error(reader, entry);
        if (got == 0) break;
        if (auto written = file.write(std::span<const char>(buffer.data(), static_cast<std::size_t>(got))); !written) {
            return named(std::move(written).error());
        }
        done += static_cast<std::uint64_t>(got);
        run.meter->set_completed(done);
    }
    if (auto closed = file.close(); !closed) return named(std::move(closed).error());
    return true;
}

}  // namespace

Result<std::unique_ptr<ReaderLibarchive>> ReaderLibarchive::open(const fs::path& archive,
                                                                 std::vector<ArchiveFolder> folders) {
    // libarchive turns the UTF-16 names of a 7z archive into the thread's
    // multibyte encoding; under the "C" locale every non-ASCII name would be
    // lost.
    platform::ScopedUtf8Locale utf8;
    std::unique_ptr<ReaderLibarchive> opened(new ReaderLibarchive(archive));
    ArchiveListing& listing = opened->listing_;
    listing.folders = std::move(folders);

    Reader reader = TRY(open_reader(archive));
    archive_entry* entry = nullptr;
    while (true) {
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return reader_error(reader.get());
        listing.entries.push_back(describe(entry));
    }
    // One thread decodes everything, in the archive's order.
    bool any_data = std::ranges::any_of(listing.entries, [](const ArchiveEntry& e) { return e.size > 0; });
    listing.parallel_parts = !listing.folders.empty() || any_data ? 1 : 0;
    return opened;
}

Result<> ReaderLibarchive::decode(const UnpackPlan& plan, const DecodeRun& run) {
    platform::ScopedUtf8Locale utf8;
    Reader reader = TRY(open_reader(archive_));
    std::vector<char> buffer(CHUNK_SIZE);
    std::uint64_t done = 0;
    archive_entry* entry = nullptr;
    for (std::size_t index = 0;; ++index) {
        if (run.control.cancelled()) return {};
        int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return reader_error(reader.get());
        if (index >= plan.entries.size() || plan.entries[index].entry->name != entry_name(entry)) {
            return fail("the archive changed while it was read");
        }
        const PlannedEntry& planned = plan.entries[index];
        if (planned.action != EntryAction::Write) continue;
        if (!TRY(write_entry(reader.get(), entry, run.install_dir / planned.target(), run, done, buffer))) return {};
    }
    if (archive_read_close(reader.get()) != ARCHIVE_OK) return reader_error(reader.get());
    return {};
}

}  // namespace launcher
