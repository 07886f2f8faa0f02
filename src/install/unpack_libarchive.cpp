// The unpack step on libarchive's 7z reader, for archives whose coders the
// launcher's own reader lacks (BZip2, Deflate, AES, ...).
//
// The archive is opened twice: a first pass over the headers adds up the
// sizes for `total` (the reader parses the whole 7z header at the first
// entry and skips data it is not asked for without decoding it), and a second
// pass hands every entry with its data stream to extract_entry.
#include "install/unpack_libarchive.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "install/chunk.h"
#include "install/disk_space.h"
#include "install/entry_name.h"
#include "install/output_file.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The counters one unpack shares across its entries.
struct UnpackState {
    std::filesystem::path install_dir;
    JobControl control;
    ProgressSink* sink = nullptr;
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    ProgressPace* pace = nullptr;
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

Result<EntryOutcome> extract_entry(UnpackState& state, const ArchiveEntry& entry, EntryStream& data);

struct ReaderDeleter {
    void operator()(archive* reader) const { archive_read_free(reader); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

// The reader's text of its last error, with the system's text when the
// error came from the operating system (a file that cannot be opened).
std::string reader_error(archive* reader) {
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
    if (rc != ARCHIVE_OK) return fail(reader_error(reader.get()));
    return reader;
}

std::string entry_name(archive_entry* entry) {
#ifdef _WIN32
    // On Windows libarchive derives its UTF-8 name through the ANSI code
    // page, which loses every character outside it; the wide name is whole.
    if (const wchar_t* wide = archive_entry_pathname_w(entry)) {
        const std::u8string utf8 = fs::path(wide).u8string();
        return std::string(utf8.begin(), utf8.end());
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
        described.kind = ArchiveEntry::Kind::Folder;
    } else if (type == AE_IFLNK || archive_entry_hardlink(entry) != nullptr) {
        described.kind = ArchiveEntry::Kind::Link;
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
        described.size = static_cast<std::uint64_t>(archive_entry_size(entry));
    }
    return described;
}

// First pass: the sum of the sizes of the entries that carry data.
Result<std::uint64_t> sum_sizes(archive* reader) {
    std::uint64_t total = 0;
    archive_entry* entry = nullptr;
    while (true) {
        int rc = archive_read_next_header(reader, &entry);
        if (rc == ARCHIVE_EOF) return total;
        if (rc < ARCHIVE_WARN) return fail(reader_error(reader));
        ArchiveEntry described = describe(entry);
        if (described.kind != ArchiveEntry::Kind::Folder) total += described.size;
    }
}

class ReaderStream final : public EntryStream {
public:
    explicit ReaderStream(archive* reader) : reader_(reader) {}
    Result<std::size_t> read(std::span<char> into) override {
        la_ssize_t got = archive_read_data(reader_, into.data(), into.size());
        if (got < 0) return fail(reader_error(reader_));
        return static_cast<std::size_t>(got);
    }

private:
    archive* reader_;
};

// Second pass: every entry through extract_entry. The error is the text for
// "unpacking failed: {}".
Result<> visit_entries(archive* reader, UnpackState& state) {
    archive_entry* entry = nullptr;
    while (true) {
        int rc = archive_read_next_header(reader, &entry);
        if (rc == ARCHIVE_EOF) return {};
        if (rc < ARCHIVE_WARN) return fail(reader_error(reader));
        ReaderStream data(reader);
        auto outcome = extract_entry(state, describe(entry), data);
        if (!outcome) return std::unexpected(std::move(outcome).error());
        if (*outcome == EntryOutcome::Stop) return {};
    }
}

// Writes one entry. Stop when the job was cancelled; an error is the I/O
// error (or the reader's error while reading the data) without context.
Result<EntryOutcome> extract_entry(UnpackState& state, const ArchiveEntry& entry, EntryStream& data) {
    if (state.control.cancelled()) return EntryOutcome::Stop;

    auto target = entry_target(state.install_dir, entry.name);
    if (!target) {
        logging::install_log().warn("{}", unsafe_entry_warning(entry.name));
        return EntryOutcome::Continue;
    }

    std::error_code ec;
    switch (entry.kind) {
    case ArchiveEntry::Kind::Link:
        // A link could point anywhere, and the files written after it through
        // the link would land there; links are never created.
        logging::install_log().warn("skipping link entry: {}", entry.name);
        return EntryOutcome::Continue;
    case ArchiveEntry::Kind::Folder:
        fs::create_directories(*target, ec);
        if (ec) return std::unexpected(fs_error(ec));
        return EntryOutcome::Continue;
    case ArchiveEntry::Kind::File:
        break;
    }

    fs::create_directories(target->parent_path(), ec);
    if (ec) return std::unexpected(fs_error(ec));
    OutputFile file = TRY(OutputFile::create(*target));
    if (state.buffer.size() != CHUNK_SIZE) state.buffer.assign(CHUNK_SIZE, '\0');
    while (true) {
        if (state.control.cancelled()) return EntryOutcome::Stop;  // the file closes with what it has
        std::size_t got = TRY(data.read(state.buffer));
        if (got == 0) break;
        TRY(file.write(std::span<const char>(state.buffer.data(), got)));
        state.done += got;
        if (state.pace->due(state.done)) state.sink->send(Unpacking{state.done, state.total});
    }
    TRY(file.flush());
    TRY(file.close());
    return EntryOutcome::Continue;
}

}  // namespace

Result<> unpack_with_libarchive(const fs::path& archive, const fs::path& install_dir, const JobControl& control,
                                ProgressSink& sink, const MonotonicClock& clock,
                                const std::function<Result<>()>& before_writing) {
    // libarchive turns the UTF-16 names of a 7z archive into the thread's
    // multibyte encoding; under the "C" locale every non-ASCII name would be
    // lost.
    platform::ScopedUtf8Locale utf8;
    auto cannot_open = [&](Error error) {
        return with_context(std::move(error), fmt::format("cannot open {}", display_path(archive)));
    };

    auto listing = open_reader(archive);
    if (!listing) return cannot_open(std::move(listing).error());
    auto total = sum_sizes(listing->get());
    if (!total) return cannot_open(std::move(total).error());
    listing->reset();

    auto reader = open_reader(archive);
    if (!reader) return cannot_open(std::move(reader).error());

    TRY(check_free_space(install_dir, *total));
    if (before_writing) TRY(before_writing());
    logging::install_log().info("unpacking {} bytes", *total);
    sink.send(Unpacking{0, *total});

    ProgressPace pace(PROGRESS_STEP, 0, clock);
    UnpackState state{install_dir, control, &sink, *total, 0, &pace, {}};
    state.buffer.assign(CHUNK_SIZE, '\0');
    if (auto visited = visit_entries(reader->get(), state); !visited) {
        return fail(fmt::format("unpacking failed: {:#}", visited.error()));
    }
    TRY(control.check());
    sink.send(Unpacking{*total, *total});
    if (archive_read_close(reader->get()) != ARCHIVE_OK) {
        return fail(fmt::format("unpacking failed: {}", reader_error(reader->get())));
    }
    return {};
}

}  // namespace launcher
