/*
 * Answers ranged requests for the archive from a server or from a local file, and counts them. The
 * public get() counts the request, wraps the caller's sink in a CountingSink and hands both to the
 * subclass's transfer(). HttpsRanges passes on to fetch(), while FileRanges builds a 206 head
 * itself and feeds the file's bytes through the same begin, bytes, end sequence. Callers' checks
 * therefore run alike on both.
 */
#include "net/range_transport.h"

#include <algorithm>
#include <vector>
#include <span>

#include <fmt/format.h>

#include "base/paths.h"
#include "job/output_file.h"

namespace launcher {

namespace {

// Passes everything on to the sink it wraps, counting the body's bytes.
class CountingSink final : public TransferSink {
public:
    CountingSink(TransferSink& inner, std::atomic<std::uint64_t>& bytes) : inner_(inner), bytes_(bytes) {}

    Result<> begin(const ResponseHead& head) override { return inner_.begin(head); }
    void refused(const ResponseHead& head) override { inner_.refused(head); }
    Result<> bytes(std::span<const char> data) override {
        // Counted before the inner sink sees the data, so bytes it then refuses are included.
        bytes_.fetch_add(data.size());
        return inner_.bytes(data);
    }
    Result<> tick() override { return inner_.tick(); }
    Result<> end() override { return inner_.end(); }

private:
    TransferSink& inner_;
    std::atomic<std::uint64_t>& bytes_;
};

// The pieces a local answer's body is handed over in.
constexpr std::size_t LOCAL_PIECE = 64 * 1024;

}  // namespace

Result<> RangeTransport::get(const RemoteArchive& archive, ByteRange asked, TransferSink& sink) const {
    // Counted before the transfer, so a request that fails counts as well.
    requests_.fetch_add(1);
    CountingSink counting(sink, bytes_);
    return transfer(archive, asked, counting);
}

Result<> HttpsRanges::transfer(const RemoteArchive& archive, ByteRange asked, TransferSink& sink) const {
    return fetch(range_request(archive, asked, options_), sink, control_);
}

Result<std::unique_ptr<FileRanges>> FileRanges::open(const std::filesystem::path& archive) {
    auto file = sevenz::FileSource::open(archive);
    if (!file) return std::unexpected(file_error(std::move(file).error(), archive));
    // The quotes belong to the validator: check_part() takes a validator that starts with one for
    // an ETag and compares it with the head's etag.
    RemoteArchive remote{display_path(archive), (*file)->size(), "\"local\""};
    // The constructor is private, which rules out std::make_unique here.
    return std::unique_ptr<FileRanges>(new FileRanges(std::move(remote), std::move(*file)));
}

Result<> FileRanges::transfer(const RemoteArchive& archive, ByteRange asked, TransferSink& sink) const {
    const std::uint64_t size = archive_.size;
    // The size test also refuses every range of an empty file, which keeps size - 1 below from
    // wrapping.
    if (archive != archive_ || asked.first >= size || (asked.last && *asked.last < asked.first))
        return fail(fmt::format("bad status from {}: HTTP status 416 Range Not Satisfiable", archive.url));
    // For 1000 bytes, a request from 900 without an end gives last 999 and a length of 100. An end
    // past the file is cut to 999 as well.
    const std::uint64_t last = std::min(asked.last.value_or(size - 1), size - 1);
    ResponseHead head;
    head.status = 206;
    head.content_length = last - asked.first + 1;
    head.effective_url = archive_.url;
    head.content_range = fmt::format("bytes {}-{}/{}", asked.first, last, size);
    head.etag = archive_.validator;
    head.accept_ranges = "bytes";
    TRY(sink.begin(head));
    std::vector<std::uint8_t> piece(LOCAL_PIECE);
    for (std::uint64_t at = asked.first; at <= last;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), last - at + 1));
        const std::size_t got = TRY(file_->read_at(at, std::span(piece).first(want)));
        // Without this a file that became shorter would keep the loop at the same offset forever.
        // A merely short read is fine: the next round goes on from where it stopped.
        if (got == 0) return fail(fmt::format("{} ended at {} of {} bytes", archive_.url, at, size));
        TRY(sink.bytes(std::span(reinterpret_cast<const char*>(piece.data()), got)));
        at += got;
    }
    return sink.end();
}

}  // namespace launcher
