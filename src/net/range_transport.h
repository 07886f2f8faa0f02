// Where the ranged parts of the archive come from: its server over HTTPS, or
// the archive file itself on this computer, answered as a server that
// honours ranges would answer (so that what an update will fetch can be
// worked out before the archive is published, by the very code that fetches
// it). Each counts the requests it made and the body bytes they brought.
//
// get() blocks the calling thread for its request; any thread, and several
// at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "base/error.h"
#include "job/job_control.h"
#include "net/https_transfer.h"
#include "net/remote_archive.h"
#include "sevenz/archive.h"

namespace launcher {

class RangeTransport {
public:
    virtual ~RangeTransport() = default;

    // The request for `asked` of `archive`; the answer goes into `sink`.
    Result<> get(const RemoteArchive& archive, ByteRange asked, TransferSink& sink) const;

    std::uint64_t requests() const { return requests_.load(); }
    // Body bytes of every answer, also of those that failed.
    std::uint64_t bytes() const { return bytes_.load(); }

protected:
    virtual Result<> transfer(const RemoteArchive& archive, ByteRange asked, TransferSink& sink) const = 0;

private:
    mutable std::atomic<std::uint64_t> requests_{0};
    mutable std::atomic<std::uint64_t> bytes_{0};
};

// The archive's server: each get() is one ranged GET, conditional on the
// archive's validator (remote_archive.h).
class HttpsRanges final : public RangeTransport {
public:
    HttpsRanges(HttpsOptions options, JobControl control)
        : options_(std::move(options)), control_(std::move(control)) {}

protected:
    Result<> transfer(const RemoteArchive& archive, ByteRange asked, TransferSink& sink) const override;

private:
    HttpsOptions options_;
    JobControl control_;
};

// An archive file on this computer as its server would serve it: a 206 with
// the part's Content-Range, its body in the sizes a network hands over.
class FileRanges final : public RangeTransport {
public:
    static Result<std::unique_ptr<FileRanges>> open(const std::filesystem::path& archive);

    // The archive as ranges of it are asked for: its path for a URL, its
    // size, and a validator of its own.
    const RemoteArchive& archive() const { return archive_; }

protected:
    Result<> transfer(const RemoteArchive& archive, ByteRange asked, TransferSink& sink) const override;

private:
    FileRanges(RemoteArchive archive, std::unique_ptr<sevenz::FileSource> file)
        : archive_(std::move(archive)), file_(std::move(file)) {}

    RemoteArchive archive_;
    std::unique_ptr<sevenz::FileSource> file_;
};

}  // namespace launcher
