/*
 * Checks the answer to a ranged request and puts its body in memory or at its place in a file.
 * RangedPartSink::begin() vets the head, then PartBody::take() stores each chunk and check_whole()
 * judges the length at the end. The count of received bytes ties them together: it limits the next
 * chunk, gives its file offset and shows whether the body was complete.
 */
#include "net/ranged_part.h"

#include <fmt/format.h>

#include "job/output_file.h"

namespace launcher {

PartBody::PartBody(ByteRange asked, std::vector<std::uint8_t>& memory) : asked_(asked), memory_(&memory) {}

// The file and path are kept as pointers, so both must outlive the body.
PartBody::PartBody(ByteRange asked, const platform::FileHandle& file, const std::filesystem::path& path,
                   std::function<void(std::uint64_t)> on_written)
    : asked_(asked), file_(&file), path_(&path), on_written_(std::move(on_written)) {}

void PartBody::prepare() {
    if (!memory_) return;
    // Drops what the vector held before, so that it ends up with this range alone.
    memory_->clear();
    memory_->reserve(static_cast<std::size_t>(wanted()));
}

Result<> PartBody::take(std::span<const char> data) {
    // received_ never exceeds wanted(), so the subtraction cannot wrap. With 90 of 100 bytes in, a
    // chunk of 11 is refused whole and none of it is stored.
    if (data.size() > wanted() - received_) return fail("the server sent more than the range asked for");
    if (memory_) {
        memory_->insert(memory_->end(), data.begin(), data.end());
    } else {
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        // For the range 100-199 with 40 bytes received, this writes at offset 140.
        if (auto written = platform::write_at(*file_, asked_.first + received_, bytes); !written)
            return std::unexpected(file_error(std::move(written).error(), *path_));
        if (on_written_) on_written_(data.size());
    }
    received_ += data.size();
    return {};
}

Result<> PartBody::check_whole() const {
    // The transfer hands over a body that ended before its stated length as
    // one that ended: the connection was lost on the way.
    if (received_ != wanted())
        return fail(fmt::format("download incomplete: got {} of {} bytes", received_, wanted()), ErrorKind::ConnectionLost);
    return {};
}

RangedPartSink::RangedPartSink(const RemoteArchive& archive, ByteRange asked, std::vector<std::uint8_t>& memory)
    : archive_(archive), asked_(asked), body_(asked, memory) {}

// The sink refers to `archive` without copying it; the caller keeps it alive for the transfer.
RangedPartSink::RangedPartSink(const RemoteArchive& archive, ByteRange asked, const platform::FileHandle& file,
                               const std::filesystem::path& path, std::function<void(std::uint64_t)> on_written)
    : archive_(archive), asked_(asked), body_(asked, file, path, std::move(on_written)) {}

Result<> RangedPartSink::begin(const ResponseHead& head) {
    if (head.status != 206) return fail(fmt::format("the archive at {} changed while it was being read", archive_.url));
    // Checked before prepare(), so a refused answer leaves the caller's memory untouched.
    TRY(check_part(head, archive_, asked_));
    body_.prepare();
    return {};
}

}  // namespace launcher
