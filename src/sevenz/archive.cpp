/*
 * Reads the header of a 7z archive and works out from it where each folder's packed data lies and
 * how it can be split. open_archive opens the file and passes it to read_header, which checks the
 * signature header and the CRC, then unpacks the header for as long as it is itself packed. The
 * folder functions work on the resulting Header and index it directly, so a folder number must be
 * below header.folders.size().
 */
#include "sevenz/archive.h"

#include <cstring>

#include <fmt/format.h>
#include <zlib.h>

#include "sevenz/lzma2_scan.h"

namespace launcher::sevenz {

namespace {

// A packed header inside a packed header inside ...: 7-Zip writes one level.
constexpr int MAX_HEADER_LEVELS = 4;

}  // namespace

Result<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path) {
    auto file = TRY(platform::open_for_reading(path));
    std::uint64_t size = TRY(platform::file_size(file));
    return std::unique_ptr<FileSource>(new FileSource(std::move(file), size));
}

Result<std::size_t> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    // Tested first because size_ - offset would wrap below zero. With 100 bytes in the file, a
    // read of 32 at offset 90 is cut to 10.
    if (offset >= size_) return 0;
    return platform::read_at(file_, offset, into.first(static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size_ - offset))));
}

Result<std::size_t> MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    if (offset >= bytes_.size()) return 0;
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), bytes_.size() - offset));
    std::memcpy(into.data(), bytes_.data() + offset, n);
    return n;
}

Result<Header> read_header(const ByteSource& source) {
    std::uint8_t start[SIGNATURE_HEADER_SIZE]{};
    std::size_t got = TRY(source.read_at(0, start));
    // Only the bytes really read are passed on, so a file shorter than the signature header is
    // seen as short and not as padded with zeros.
    SignatureHeader signature = TRY(parse_signature_header(std::span<const std::uint8_t>(start, got), source.size()));
    // Checked before the buffer is allocated; it also keeps the size within the uInt that crc32
    // takes.
    if (signature.next_header_size > MAX_HEADER_SIZE) return fail("the archive header is too large");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(signature.next_header_size));
    got = TRY(source.read_at(SIGNATURE_HEADER_SIZE + signature.next_header_offset, bytes));
    if (got != bytes.size()) return fail("damaged archive: the header is cut off");
    if (crc32(0, bytes.data(), static_cast<uInt>(bytes.size())) != signature.next_header_crc) {
        return fail("damaged archive: the header's CRC does not match");
    }
    const std::uint64_t packed_area = signature.next_header_offset;
    // Each turn parses the bytes and returns a plain header, or unpacks folder 0 and parses the
    // result in the next turn. Four turns therefore accept up to three packed levels around a
    // plain header.
    for (int level = 0; level < MAX_HEADER_LEVELS; ++level) {
        HeaderBlock block = TRY(parse_header(bytes, packed_area));
        if (!block.encoded) return std::move(block.header);
        const Folder& folder = block.header.folders.front();
        if (!folder_supported(folder)) {
            return fail(fmt::format("the archive header is packed with {}, which this reader does not decode",
                                    method_name(first_unsupported_method(folder))),
                        ErrorKind::UnsupportedCoder);
        }
        const std::uint64_t unpacked = folder.unpack_size();
        const std::uint64_t packed = folder_packed_size(block.header, 0);
        // Dividing avoids the overflow that multiplying the packed size could bring. A claim of
        // 100 MiB gives 102400, so at least that many packed bytes are needed; up to 64 MiB the
        // ratio is not looked at.
        if (unpacked > SMALL_HEADER_SIZE && unpacked / HEADER_RATIO > packed) {
            return fail(fmt::format("the archive's header claims to unpack {} bytes from {}, more than its size can hold",
                                    unpacked, packed));
        }
        bytes = TRY(decode_folder_to_memory(block.header, 0, source, SIGNATURE_HEADER_SIZE, MAX_HEADER_SIZE));
    }
    return fail("damaged archive header: packed too many times");
}

Result<OpenArchive> open_archive(const std::filesystem::path& path) {
    OpenArchive archive;
    archive.source = TRY(FileSource::open(path));
    archive.header = TRY(read_header(*archive.source));
    return archive;
}

Result<std::vector<FolderSegment>> folder_segments(const Header& header, std::uint32_t folder,
                                                   const ByteSource& source) {
    const Folder& f = header.folders[folder];
    const std::uint64_t packed = folder_packed_size(header, folder);
    std::vector<FolderSegment> segments;
    if (lzma2_alone(f)) {
        auto scanned = TRY(scan_lzma2(source, folder_packed_offset(header, folder), packed, f.unpack_size()));
        for (const Lzma2Segment& s : scanned) {
            // The added 1 keeps the cost above zero for a segment that holds only stored chunks.
            segments.push_back({s.unpacked_offset, s.unpacked_offset + s.unpacked_size, s.lzma_bytes + 1, s});
        }
        return segments;
    }
    // Without an Lzma2Segment the folder has to be decoded from its start, through its whole coder
    // chain.
    segments.push_back({0, f.unpack_size(), packed + 1, std::nullopt});
    return segments;
}

std::uint64_t folder_packed_size(const Header& header, std::uint32_t folder) {
    const Folder& f = header.folders[folder];
    std::uint64_t packed = 0;
    // A folder's pack streams follow one another in the header, so a BCJ2 folder with four packed
    // inputs adds four consecutive sizes.
    for (std::size_t p = 0; p < f.packed_inputs.size(); ++p) packed += header.pack_sizes[f.first_pack_stream + p];
    return packed;
}

std::uint64_t folder_packed_offset(const Header& header, std::uint32_t folder) {
    const Folder& f = header.folders[folder];
    if (f.packed_inputs.empty() || f.first_pack_stream >= header.pack_offsets.size()) return 0;
    // Pack offsets count from the end of the signature header, hence the addition.
    return SIGNATURE_HEADER_SIZE + header.pack_offsets[f.first_pack_stream];
}

bool lzma2_alone(const Folder& folder) {
    return folder.coders.size() == 1 && folder.coders[0].method == method::LZMA2 &&
           folder.coders[0].properties.size() == 1 && folder.packed_inputs.size() == 1;
}

std::uint64_t unpacked_total(const Header& header) {
    std::uint64_t total = 0;
    for (const Entry& entry : header.entries) {
        if (!entry.has_data || entry.is_link || entry.is_anti) continue;
        // The sum stops at UINT64_MAX instead of wrapping to a small number, and stays there
        // whatever sizes follow.
        total = entry.size > UINT64_MAX - total ? UINT64_MAX : total + entry.size;
    }
    return total;
}

}  // namespace launcher::sevenz
