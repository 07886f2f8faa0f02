// The record file, little-endian:
//
//   "QVLREC\r\n"  u32 version  u32 CRC-32 of the body  u64 body length
//   body:
//     url (u32 length + UTF-8)  u8 validator kind  validator (u32 length + bytes)
//     u32 URLs of the list, each: u32 length + UTF-8      (not in version 1)
//     u64 archive length
//     u32 spans, each: u64 offset, u64 length, the bytes
//     u32 folders, each: u32 segments, each: u64 begin, u64 end, u8 LZMA2?
//                                      and then u64 packed offset, u64 packed length, u64 LZMA bytes
//
// The header is kept as the archive's own bytes rather than as parsed
// entries in a format of our own: the 7z parser, which already treats its
// input as hostile, reads it again, a repair compares it with the header of
// the archive on the server read by the very same code, and nothing of the
// header has to be written twice. The segments are kept as parsed values:
// finding them needs the packed data, and they are checked against the header.
#include "record/install_record.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <zlib.h>

#include "base/paths.h"
#include "base/platform.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view RECORD_MAGIC = "QVLREC\r\n";
// Version 2 added the list of URLs; a version 1 record is still read.
constexpr std::uint32_t RECORD_VERSION = 2;
constexpr std::uint32_t FIRST_RECORD_VERSION = 1;
constexpr std::size_t PREAMBLE_SIZE = 8 + 4 + 4 + 8;
constexpr std::size_t MAX_URL_BYTES = 8192;
// More servers than anyone publishes one archive on; a list longer than
// this is kept cut short.
constexpr std::size_t MAX_LIST_URLS = 64;
// Longer than validator_of lets through, and with no rule on its bytes: a
// record made by an earlier launcher may hold any validator up to this long,
// and stays readable (the update check sends none that is not printable).
constexpr std::size_t MAX_VALIDATOR_BYTES = 1024;
// The most a record may be: a header as large as the reader takes, and room
// for the segments of folders as large as 7z gets. A real client's record
// is a few MiB; a file larger than this is refused by its size before a
// byte of it is read, and no record this large is ever written.
constexpr std::uint64_t MAX_RECORD_BYTES = sevenz::MAX_HEADER_SIZE + (std::uint64_t{64} << 20);
// The fewest bytes a folder and a segment take in the record.
constexpr std::size_t FOLDER_BYTES = 4;
constexpr std::size_t SEGMENT_BYTES = 8 + 8 + 1;

class Writer {
public:
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) { little(v, 4); }
    void u64(std::uint64_t v) { little(v, 8); }
    void text(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        out_.append(s);
    }
    void bytes(std::span<const std::uint8_t> b) { out_.append(reinterpret_cast<const char*>(b.data()), b.size()); }
    std::string& out() { return out_; }

private:
    void little(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
    }
    std::string out_;
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
    std::size_t left() const { return in_.size() - at_; }
    Result<std::uint8_t> u8() { return static_cast<std::uint8_t>(TRY(little(1))); }
    Result<std::uint32_t> u32() { return static_cast<std::uint32_t>(TRY(little(4))); }
    Result<std::uint64_t> u64() { return little(8); }
    Result<std::span<const std::uint8_t>> bytes(std::uint64_t n, std::string_view what) {
        if (n > left()) return fail(fmt::format("{} runs past the end of the record", what));
        auto part = in_.subspan(at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
        return part;
    }
    Result<std::string> text(std::size_t max, std::string_view what) {
        std::uint32_t n = TRY(u32());
        if (n > max) return fail(fmt::format("{} is {} bytes long (at most {})", what, n, max));
        auto part = TRY(bytes(n, what));
        return std::string(part.begin(), part.end());
    }

private:
    Result<std::uint64_t> little(int n) {
        if (left() < static_cast<std::size_t>(n)) return fail("the record is cut short");
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= std::uint64_t{in_[at_ + i]} << (8 * i);
        at_ += n;
        return v;
    }
    std::span<const std::uint8_t> in_;
    std::size_t at_ = 0;
};

// The segments of folder `index` as read from a record: they must cover its
// output in order, and an LZMA2 segment's packed bytes must lie in its pack
// stream.
Result<> check_segments(const sevenz::Header& header, std::uint32_t index,
                        std::vector<sevenz::FolderSegment>& segments) {
    const sevenz::Folder& f = header.folders[index];
    const std::uint64_t packed = sevenz::folder_packed_size(header, index);
    // A folder without a pack stream has no offset to look up (and never LZMA2 segments).
    const std::uint64_t stream_begin = sevenz::folder_packed_offset(header, index);
    const std::uint64_t stream_end = stream_begin + packed;
    auto bad = [&](std::string_view why) { return fail(fmt::format("folder {}'s segments {}", index + 1, why)); };
    if (segments.empty()) return bad("are missing");
    if (segments.front().begin != 0 || segments.back().end != f.unpack_size()) {
        return bad("do not cover its output");
    }
    std::uint64_t packed_at = stream_begin;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        sevenz::FolderSegment& s = segments[i];
        if (s.begin > s.end || (i > 0 && s.begin != segments[i - 1].end)) return bad("are out of order");
        if (!s.lzma2) {
            if (segments.size() != 1) return bad("split a folder that is not a lone LZMA2 stream");
            s.cost = packed + 1;
            continue;
        }
        if (!sevenz::lzma2_alone(f)) return bad("are LZMA2 segments of a folder that is not a lone LZMA2 stream");
        sevenz::Lzma2Segment& l = *s.lzma2;
        l.unpacked_offset = s.begin;
        l.unpacked_size = s.end - s.begin;
        if (l.packed_offset < packed_at || l.packed_offset > stream_end || l.packed_size > stream_end - l.packed_offset) {
            return bad("lie outside its packed stream");
        }
        if (l.lzma_bytes > l.packed_size) return bad("are damaged");
        packed_at = l.packed_offset + l.packed_size;
        s.cost = l.lzma_bytes + 1;
    }
    return {};
}

Result<InstallRecord> decode_body(std::span<const std::uint8_t> body, std::uint32_t version) {
    Reader in(body);
    InstallRecord record;
    record.origin.url = TRY(in.text(MAX_URL_BYTES, "the URL"));
    const std::uint8_t kind = TRY(in.u8());
    if (kind > static_cast<std::uint8_t>(ValidatorKind::LastModified)) {
        return fail(fmt::format("unknown validator kind {}", kind));
    }
    record.origin.validator.kind = static_cast<ValidatorKind>(kind);
    record.origin.validator.value = TRY(in.text(MAX_VALIDATOR_BYTES, "the validator"));
    if ((record.origin.validator.kind == ValidatorKind::None) != record.origin.validator.value.empty()) {
        return fail("the validator does not match its kind");
    }
    if (version >= 2) {
        const std::uint32_t urls = TRY(in.u32());
        if (urls > MAX_LIST_URLS) return fail(fmt::format("it lists {} URLs (at most {})", urls, MAX_LIST_URLS));
        for (std::uint32_t i = 0; i < urls; ++i) record.origin.urls.push_back(TRY(in.text(MAX_URL_BYTES, "a URL of the list")));
    }
    record.header_bytes.archive_size = TRY(in.u64());
    const std::uint32_t spans = TRY(in.u32());
    if (spans == 0 || spans > sevenz::MAX_HEADER_SPANS) return fail(fmt::format("{} spans of header bytes", spans));
    for (std::uint32_t i = 0; i < spans; ++i) {
        const std::uint64_t offset = TRY(in.u64());
        const std::uint64_t length = TRY(in.u64());
        auto bytes = TRY(in.bytes(length, "a span of header bytes"));
        record.header_bytes.spans.push_back({offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    }
    auto header = sevenz::read_header_from(record.header_bytes);
    if (!header) return with_context(std::move(header).error(), "the archive header it keeps");
    record.header = std::move(*header);

    const std::uint32_t folders = TRY(in.u32());
    if (folders != record.header.folders.size()) {
        return fail(fmt::format("it lists segments of {} folders, the header has {}", folders,
                                record.header.folders.size()));
    }
    record.segments.resize(folders);
    for (std::uint32_t f = 0; f < folders; ++f) {
        const std::uint32_t count = TRY(in.u32());
        if (count > in.left() / SEGMENT_BYTES) return fail("the segments run past the end of the record");
        auto& segments = record.segments[f];
        segments.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            sevenz::FolderSegment s;
            s.begin = TRY(in.u64());
            s.end = TRY(in.u64());
            const std::uint8_t lzma2 = TRY(in.u8());
            if (lzma2 > 1) return fail("a segment's kind is damaged");
            if (lzma2) {
                sevenz::Lzma2Segment l;
                l.packed_offset = TRY(in.u64());
                l.packed_size = TRY(in.u64());
                l.lzma_bytes = TRY(in.u64());
                s.lzma2 = l;
            }
            segments.push_back(s);
        }
        TRY(check_segments(record.header, f, segments));
    }
    if (in.left() != 0) return fail("bytes follow the record's end");
    return record;
}

}  // namespace

bool same_archive_list(const ArchiveOrigin& origin, std::span<const std::string> urls) {
    auto listed = [&](const std::string& url) { return !url.empty() && std::ranges::find(urls, url) != urls.end(); };
    return listed(origin.url) || std::ranges::any_of(origin.urls, listed);
}

Result<InstallRecord> record_archive(const fs::path& archive, ArchiveOrigin origin,
                                     const std::vector<std::vector<sevenz::FolderSegment>>* segments) {
    auto source = TRY(sevenz::FileSource::open(archive));
    auto [header, bytes] = TRY(sevenz::capture_header(*source));
    InstallRecord record;
    record.origin = std::move(origin);
    if (record.origin.url.size() > MAX_URL_BYTES) record.origin.url.clear();  // too long to keep; repair names it anyway
    // The same for the list: what cannot be kept is left out.
    std::erase_if(record.origin.urls, [](const std::string& url) { return url.size() > MAX_URL_BYTES; });
    if (record.origin.urls.size() > MAX_LIST_URLS) record.origin.urls.resize(MAX_LIST_URLS);
    record.header_bytes = std::move(bytes);
    if (segments && segments->size() == header.folders.size()) {
        record.segments = *segments;
    } else {
        for (std::uint32_t f = 0; f < header.folders.size(); ++f) {
            auto scanned = sevenz::folder_segments(header, f, *source);
            if (!scanned) return with_context(std::move(scanned).error(), fmt::format("folder {}", f + 1));
            record.segments.push_back(std::move(*scanned));
        }
    }
    record.header = std::move(header);
    return record;
}

std::string encode_record(const InstallRecord& record) {
    Writer body;
    body.text(record.origin.url);
    body.u8(static_cast<std::uint8_t>(record.origin.validator.kind));
    body.text(record.origin.validator.value);
    body.u32(static_cast<std::uint32_t>(record.origin.urls.size()));
    for (const std::string& url : record.origin.urls) body.text(url);
    body.u64(record.header_bytes.archive_size);
    body.u32(static_cast<std::uint32_t>(record.header_bytes.spans.size()));
    for (const sevenz::ByteSpan& span : record.header_bytes.spans) {
        body.u64(span.offset);
        body.u64(span.bytes.size());
        body.bytes(span.bytes);
    }
    body.u32(static_cast<std::uint32_t>(record.segments.size()));
    for (const auto& segments : record.segments) {
        body.u32(static_cast<std::uint32_t>(segments.size()));
        for (const sevenz::FolderSegment& s : segments) {
            body.u64(s.begin);
            body.u64(s.end);
            body.u8(s.lzma2 ? 1 : 0);
            if (s.lzma2) {
                body.u64(s.lzma2->packed_offset);
                body.u64(s.lzma2->packed_size);
                body.u64(s.lzma2->lzma_bytes);
            }
        }
    }
    const std::string& b = body.out();
    Writer file;
    file.out().append(RECORD_MAGIC);
    file.u32(RECORD_VERSION);
    file.u32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size()))));
    file.u64(b.size());
    file.out().append(b);
    return std::move(file.out());
}

Result<InstallRecord> decode_record(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < PREAMBLE_SIZE || std::memcmp(bytes.data(), RECORD_MAGIC.data(), RECORD_MAGIC.size()) != 0) {
        return fail("not an install record");
    }
    if (bytes.size() > MAX_RECORD_BYTES) return fail("the record is too large");
    Reader preamble(bytes.subspan(RECORD_MAGIC.size(), PREAMBLE_SIZE - RECORD_MAGIC.size()));
    const std::uint32_t version = TRY(preamble.u32());
    const std::uint32_t crc = TRY(preamble.u32());
    const std::uint64_t length = TRY(preamble.u64());
    if (version < FIRST_RECORD_VERSION || version > RECORD_VERSION) {
        return fail(fmt::format("record version {} (this launcher reads versions {} to {})", version,
                                FIRST_RECORD_VERSION, RECORD_VERSION));
    }
    auto body = bytes.subspan(PREAMBLE_SIZE);
    if (length != body.size()) return fail(fmt::format("the record is {} bytes long, it says {}", body.size(), length));
    if (crc32(0, body.data(), static_cast<uInt>(body.size())) != crc) return fail("the record's CRC does not match");
    return decode_body(body, version);
}

Result<> write_install_record(const fs::path& install_dir, const InstallRecord& record) {
    const fs::path file = install_record_path(install_dir);
    const fs::path temporary = install_record_temp_path(install_dir);
    // A torn record would only be refused, but a whole old one would be
    // believed: the new one replaces it in one rename, after the flush.
    const std::string bytes = encode_record(record);
    // One that could not be read back would only be refused later.
    if (bytes.size() > MAX_RECORD_BYTES) {
        return fail(fmt::format("cannot write {}: the record would be {} bytes, more than a record may be",
                                display_path(file), bytes.size()));
    }
    auto written = platform::write_file_flushed_below(install_dir, temporary, bytes);
    if (written) written = platform::rename_replace_below(install_dir, temporary, file);
    if (!written) {
        (void)platform::remove_below(install_dir, temporary);
        return with_context(std::move(written).error(), fmt::format("cannot write {}", display_path(file)));
    }
    return {};
}

Result<std::optional<InstallRecord>> read_install_record(const fs::path& install_dir) {
    const fs::path file = install_record_path(install_dir);
    auto cannot = [&](Error error) {
        return with_context(std::move(error), fmt::format("cannot use the install record {}", display_path(file)));
    };
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    if (status.type() == fs::file_type::not_found) return std::optional<InstallRecord>();
    if (ec) return cannot(fs_error(ec));
    if (status.type() != fs::file_type::regular) return cannot(Error("it is not a file"));
    auto handle = platform::open_for_reading(file);
    if (!handle) return cannot(std::move(handle).error());
    auto size = platform::file_size(*handle);
    if (!size) return cannot(std::move(size).error());
    if (*size > MAX_RECORD_BYTES) return cannot(Error("the record is too large"));
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
    auto got = platform::read_at(*handle, 0, bytes);
    if (!got) return cannot(std::move(got).error());
    if (*got != bytes.size()) return cannot(Error("the record changed while it was read"));
    auto record = decode_record(bytes);
    if (!record) return cannot(std::move(record).error());
    return std::optional<InstallRecord>(std::move(*record));
}

Result<> keep_install_record(const fs::path& archive, const fs::path& install_dir, ArchiveOrigin origin) {
    auto record = record_archive(archive, std::move(origin));
    if (!record) {
        return with_context(std::move(record).error(),
                            fmt::format("cannot make the install record of {}", display_path(archive)));
    }
    return write_install_record(install_dir, *record);
}

Result<> remove_install_record(const fs::path& install_dir) {
    const fs::path file = install_record_path(install_dir);
    if (auto removed = platform::remove_below(install_dir, file); !removed)
        return with_context(std::move(removed).error(), fmt::format("cannot remove {}", display_path(file)));
    return {};
}

}  // namespace launcher
