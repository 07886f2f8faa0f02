// Opening a 7z archive with the launcher's own reader: the file, its
// signature header, its header (unpacked first when it is packed), the
// segments of a folder that decode on their own, and the sizes the header
// adds up to.
//
// Any thread; one OpenArchive may be read from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/platform.h"
#include "sevenz/decode.h"
#include "sevenz/format.h"
#include "sevenz/lzma2_scan.h"

namespace launcher::sevenz {

// A packed header may unpack to at most this much (4 million entries with
// their names need most of it)...
inline constexpr std::uint64_t MAX_HEADER_SIZE = std::uint64_t{256} << 20;
// ...and past SMALL_HEADER_SIZE to at most HEADER_RATIO times its packed
// size: a real header holds names and CRCs, which LZMA packs by tens at
// most, while a few KiB of zeros would unpack to hundreds of MiB of claims.
inline constexpr std::uint64_t SMALL_HEADER_SIZE = std::uint64_t{64} << 20;
inline constexpr std::uint64_t HEADER_RATIO = 1024;

class FileSource final : public ByteSource {
public:
    static Result<std::unique_ptr<FileSource>> open(const std::filesystem::path& path);
    std::uint64_t size() const override { return size_; }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override;

private:
    FileSource(platform::FileHandle file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
    platform::FileHandle file_;
    std::uint64_t size_;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override;

private:
    std::span<const std::uint8_t> bytes_;
};

// Reads and checks the whole header. The error is the text for "cannot open";
// it is of kind UnsupportedCoder when the packed header needs a coder this
// reader lacks (e.g. AES), so that another reader may still try.
Result<Header> read_header(const ByteSource& source);

struct OpenArchive {
    // The archive's bytes: a file, or any other source (bytes still arriving,
    // ranges of a remote archive).
    std::unique_ptr<ByteSource> source;
    Header header;
};
Result<OpenArchive> open_archive(const std::filesystem::path& path);

// --- Segments ------------------------------------------------------------------

// The folder's segments: LZMA2 scanned for dictionary resets when the folder
// is a lone LZMA2 coder, else one segment for the whole folder.
struct FolderSegment {
    std::uint64_t begin = 0, end = 0;           // in the folder's output
    std::uint64_t cost = 0;                     // LZMA-coded (or packed) bytes
    std::optional<Lzma2Segment> lzma2;          // set when decoded on its own
};
Result<std::vector<FolderSegment>> folder_segments(const Header& header, std::uint32_t folder,
                                                   const ByteSource& source);

// The bytes of packed data the folder reads.
std::uint64_t folder_packed_size(const Header& header, std::uint32_t folder);
// Where in the archive file the folder's packed data begins (its first pack
// stream); 0 for a folder without one.
std::uint64_t folder_packed_offset(const Header& header, std::uint32_t folder);
// Whether the folder is one LZMA2 coder over one pack stream: the folders
// whose dictionary resets let their parts be decoded on their own.
bool lzma2_alone(const Folder& folder);

// --- Sizes ---------------------------------------------------------------------

// The bytes the archive's files take once unpacked: the sizes of the entries
// that carry data and are written (not links, not deletion markers), as the
// unpack counts them; UINT64_MAX when a hostile header's sizes add up past it.
std::uint64_t unpacked_total(const Header& header);

}  // namespace launcher::sevenz
