// One part of the archive asked for by a ranged request, checked once for
// everyone who asks: the answer must be a 206 for exactly the bytes asked of
// the version asked (check_part), and its body exactly as long as the range.
// A body longer than the range stops the transfer; one that ends short is a
// lost connection (ErrorKind::ConnectionLost), whichever the destination:
// memory, or a file at the part's own offset.
//
// A sink is called on its transfer's thread only (https_transfer.h). The file
// destination writes by position, so sinks of several ranges may write to one
// file at once from threads of their own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/platform.h"
#include "net/https_transfer.h"
#include "net/remote_archive.h"

namespace launcher {

// The body of one range as it arrives: each byte goes to its place, and a
// body longer than the range is refused. `asked` has an end.
class PartBody {
public:
    // Into `memory`, which then holds the range's bytes alone.
    PartBody(ByteRange asked, std::vector<std::uint8_t>& memory);
    // Into `file` (named `path` in its errors) at the range's own offsets;
    // `on_written` (may be empty) hears the size of each write.
    PartBody(ByteRange asked, const platform::FileHandle& file, const std::filesystem::path& path,
             std::function<void(std::uint64_t)> on_written);

    // Makes the destination ready for the whole range (memory: emptied and
    // reserved).
    void prepare();
    // The next bytes of the body.
    Result<> take(std::span<const char> data);
    // Whether the body came whole: fails, as a lost connection, when it
    // ended short.
    Result<> check_whole() const;

    std::uint64_t received() const { return received_; }
    std::uint64_t wanted() const { return *asked_.last - asked_.first + 1; }

private:
    ByteRange asked_;
    std::uint64_t received_ = 0;
    std::vector<std::uint8_t>* memory_ = nullptr;
    const platform::FileHandle* file_ = nullptr;
    const std::filesystem::path* path_ = nullptr;
    std::function<void(std::uint64_t)> on_written_;
};

// The sink of a ranged request for `asked` (with an end) of `archive`: the
// head checked, the body into its destination (as PartBody), a short body
// failed at its end. Fails with "the archive at {url} changed while it was
// being read" for an answer that is not a 206 (If-Range sends another
// version whole), with check_part's error for a 206 of other bytes, "the
// server sent more than the range asked for" and "download incomplete: got
// {n} of {size} bytes".
class RangedPartSink final : public TransferSink {
public:
    RangedPartSink(const RemoteArchive& archive, ByteRange asked, std::vector<std::uint8_t>& memory);
    RangedPartSink(const RemoteArchive& archive, ByteRange asked, const platform::FileHandle& file,
                   const std::filesystem::path& path, std::function<void(std::uint64_t)> on_written = {});

    Result<> begin(const ResponseHead& head) override;
    Result<> bytes(std::span<const char> data) override { return body_.take(data); }
    Result<> tick() override { return {}; }
    Result<> end() override { return body_.check_whole(); }

private:
    const RemoteArchive& archive_;
    ByteRange asked_;
    PartBody body_;
};

}  // namespace launcher
