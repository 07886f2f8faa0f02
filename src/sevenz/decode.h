// Decoding the data of a 7z folder: the coders (LZMA, LZMA2, BCJ, BCJ2,
// Delta, PPMd, Copy, the branch filters of other processors (ARM64, RISCV,
// ARM, ARMT, PPC, SPARC, IA64) and the byte swaps (Swap2, Swap4), from
// 7-Zip's C decoders) joined as the folder's bonds say, read from the
// archive's packed streams.
//
// A decoder chain belongs to one thread at a time; several chains on one
// archive may run on different threads at once (the packed bytes are read
// with positional reads).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "base/error.h"
#include "sevenz/format.h"

namespace launcher::sevenz {

// The archive's bytes, read at offsets; may be called from several threads.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Reads up to into.size() bytes; fewer only at the end.
    virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const = 0;
};

// A byte stream pulled in pieces; 0 bytes means its end.
class Stream {
public:
    virtual ~Stream() = default;
    virtual Result<std::size_t> read(std::span<std::uint8_t> into) = 0;
};

// Whether every coder of the folder has a decoder here.
bool folder_supported(const Folder& folder);
// The first coder without a decoder, for messages.
std::uint64_t first_unsupported_method(const Folder& folder);
// Whether a coder of the folder is AES: its data needs a password.
bool folder_encrypted(const Folder& folder);
// Whether this reader decodes every folder of the header: none needs a coder
// it lacks or a password.
bool every_folder_decodes(const Header& header);

// Whether a reader of the launcher decodes the method: this one, or
// libarchive's 7z reader, which the unpack takes for a folder this one does
// not decode (Deflate and BZip2). Kept here, below both, so that the download can refuse an
// archive by its header before it fetches the body. AES counts as decoded:
// an encrypted folder is refused for its password, in words of its own.
bool launcher_decodes(std::uint64_t method);
// For the first coder of the header that no reader of the launcher decodes:
// "packed with the Deflate64 method, which the launcher cannot unpack;
// repack with LZMA2". Nothing when every coder is decoded.
std::optional<std::string> undecodable_text(const Header& header);

// Memory a decoder chain of the folder holds while it runs, in bytes
// (dictionaries capped at what the output needs, PPMd's model, buffers).
std::uint64_t folder_memory(const Folder& folder);

// The largest dictionary or model a decoder accepts; more is refused rather
// than allocated.
inline constexpr std::uint64_t MAX_DECODER_MEMORY = std::uint64_t{1536} << 20;

// The folder's whole output as a stream, exactly unpack_size() bytes long.
// `base` is the offset of the packed area in the file (after the signature
// header).
Result<std::unique_ptr<Stream>> open_folder(const Header& header, std::uint32_t folder, const ByteSource& source,
                                            std::uint64_t base);

// A stretch of an LZMA2 stream that begins with a dictionary reset: `packed`
// bytes at `offset` in the file that decode to `unpacked` bytes with the
// dictionary property byte `property`.
Result<std::unique_ptr<Stream>> open_lzma2_segment(const ByteSource& source, std::uint64_t offset, std::uint64_t packed,
                                                   std::uint64_t unpacked, std::uint8_t property);

// The dictionary size an LZMA2 property byte stands for (0 when invalid).
std::uint64_t lzma2_dictionary(std::uint8_t property);

// Decodes a whole folder into memory (the packed header); at most `limit`
// bytes, CRC checked when the folder has one.
Result<std::vector<std::uint8_t>> decode_folder_to_memory(const Header& header, std::uint32_t folder,
                                                          const ByteSource& source, std::uint64_t base,
                                                          std::uint64_t limit);

}  // namespace launcher::sevenz
