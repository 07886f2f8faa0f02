/*
 * Writes files through a C stream with a buffer of its own. The three ways of opening differ only
 * in the platform call they make, which depends on whether an owned root is given; each then
 * passes its stream to buffered(). Bytes go from write() into the stream and may reach the file
 * only at flush() or close(). Failures carry the system's error alone, and file_error() adds the
 * file's name.
 */
#include "job/output_file.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/platform.h"

namespace launcher {

Result<> make_folders(const std::filesystem::path& folder, const std::filesystem::path& owned_root) {
    if (!owned_root.empty()) {
        auto made = platform::make_folders_below(owned_root, folder);
        if (!made) return with_context(std::move(made).error(), fmt::format("cannot create {}", display_path(folder)));
        return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec) return {};
    // A second error code, so that `ec` still holds the reason creation failed if the folder turns
    // out not to be there.
    std::error_code probe;
    if (std::filesystem::is_directory(folder, probe)) return {};
    return with_context(fs_error(ec), fmt::format("cannot create {}", display_path(folder)));
}

Error file_error(Error error, const std::filesystem::path& file) {
    if (error.is(ErrorKind::NoSpace)) return error;
    return std::move(error).context(fmt::format("cannot write {}", display_path(file)));
}


namespace {

// Call this straight after the failed call, with errno set to 0 before that call; otherwise an
// older failure's code could be reported.
Error last_os_error() {
    // The C library reports why a write failed through errno; a failure that
    // left no code (seen with some short writes) still needs a text.
    int code = errno;
    return code != 0 ? errno_error(code) : Error("write failed");
}

}  // namespace

OutputFile OutputFile::buffered(std::FILE* file) {
    auto buffer = std::make_unique<char[]>(BUFFER_SIZE);
    // setvbuf must come before any other use of the stream. The stream keeps the raw pointer,
    // which stays valid when the OutputFile moves, since only ownership of the heap block changes
    // hands.
    std::setvbuf(file, buffer.get(), _IOFBF, BUFFER_SIZE);
    return OutputFile(file, std::move(buffer));
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path, const std::filesystem::path& owned_root) {
    if (!owned_root.empty()) return buffered(TRY(platform::open_write_stream_below(owned_root, path)));
    return buffered(TRY(platform::open_write_stream(path)));
}

Result<OutputFile> OutputFile::continue_at(const std::filesystem::path& path, std::uint64_t keep,
                                           const std::filesystem::path& owned_root) {
    if (!owned_root.empty()) return buffered(TRY(platform::open_continue_stream_below(owned_root, path, keep)));
    return buffered(TRY(platform::open_continue_stream(path, keep)));
}

Result<OutputFile> OutputFile::write_at(const std::filesystem::path& path, std::uint64_t offset,
                                        const std::filesystem::path& owned_root) {
    if (!owned_root.empty()) return buffered(TRY(platform::open_write_at_stream_below(owned_root, path, offset)));
    return buffered(TRY(platform::open_write_at_stream(path, offset)));
}

// The source is left with a null file_, so its destructor closes nothing.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), buffer_(std::move(other.buffer_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        // Replacing an open file is leaving it: a caller that wanted its
        // last bytes closed it first and looked (see the header).
        (void)close();
        // Only after close() may the old buffer go: fclose still writes out of it.
        file_ = std::exchange(other.file_, nullptr);
        buffer_ = std::move(other.buffer_);
    }
    return *this;
}

// A destructor has no one to tell; callers that care close() first.
OutputFile::~OutputFile() { (void)close(); }

// Needs an open file. Success means the stream took the bytes: 100 bytes may just sit in the
// 8192-byte buffer, and a full disk then shows at a later write, flush or close.
Result<> OutputFile::write(std::span<const char> bytes) {
    if (bytes.empty()) return {};
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) return std::unexpected(last_os_error());
    return {};
}

Result<> OutputFile::flush() {
    errno = 0;
    if (std::fflush(file_) != 0) return std::unexpected(last_os_error());
    return {};
}

Result<> OutputFile::close() {
    if (file_ == nullptr) return {};
    errno = 0;
    // file_ becomes null even when fclose fails, because the stream is gone either way; a second
    // close() then returns success, so the failure is reported once.
    int rc = std::fclose(std::exchange(file_, nullptr));
    Result<> result;
    if (rc != 0) result = std::unexpected(last_os_error());
    buffer_.reset();
    return result;
}

}  // namespace launcher
