// A file being written by the installer, with a small write buffer in front.
//
// Both install steps stream large amounts of data into files: the download
// into the archive, the unpack into every client file. OutputFile owns the
// open file and its 8 KiB buffer; writes of a whole chunk go straight to the
// file once the buffer is empty. Dropping an OutputFile writes out what the
// buffer still holds and closes the file, ignoring errors there: callers that
// care about the last bytes call close() and look at its result.
//
// Used on one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>

#include "base/error.h"

namespace launcher {

// `owned_root` below: the folder the file lies in that the launcher owns
// (the install folder), below which nothing is written or removed through a
// link (base/platform.h says how); empty for a path the operator named
// (launcher-cli download), used as it is.

// Makes `folder` and its parents (none of which may be a file); one that
// exists already is fine, also when another thread made it a moment before,
// and a link where one of them should be is replaced by a real folder.
// The error names the folder: "cannot create {folder}: Not a directory (os
// error 20)". Never throws.
Result<> make_folders(const std::filesystem::path& folder, const std::filesystem::path& owned_root = {});

// `error`, met while creating or writing `file`, with the file named:
// "cannot write {file}: Permission denied (os error 13)". A full disk keeps
// its own text: the volume is at fault, not the file.
Error file_error(Error error, const std::filesystem::path& file);

class OutputFile {
public:
    static constexpr std::size_t BUFFER_SIZE = 8192;

    // Creates the file, or truncates an existing one. The error is the file
    // system's, without context.
    static Result<OutputFile> create(const std::filesystem::path& path, const std::filesystem::path& owned_root = {});
    // Opens an existing file to continue it after its first `keep` bytes;
    // anything past them is cut off first. The error is the file system's.
    static Result<OutputFile> continue_at(const std::filesystem::path& path, std::uint64_t keep,
                                          const std::filesystem::path& owned_root = {});
    // Opens the file (made when it is not there) to write from byte
    // `offset` on, keeping all it holds. The error is the file system's.
    static Result<OutputFile> write_at(const std::filesystem::path& path, std::uint64_t offset,
                                       const std::filesystem::path& owned_root = {});

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    Result<> write(std::span<const char> bytes);
    // Writes out the buffer.
    Result<> flush();
    // Flushes and closes; the object is empty afterwards.
    Result<> close();

private:
    OutputFile(std::FILE* file, std::unique_ptr<char[]> buffer) : file_(file), buffer_(std::move(buffer)) {}
    static OutputFile buffered(std::FILE* file);

    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;  // the stream's buffer; must outlive file_
};

}  // namespace launcher
