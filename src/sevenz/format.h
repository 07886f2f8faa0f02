// The 7z archive format: the signature header and the (plain) header that
// lists the packed streams, the folders with their coders and the entries.
//
// Everything here reads bytes that came from the network. Every count, size
// and offset is checked against the bytes that hold it and against the other
// counts before anything is allocated or used, so a hostile header fails with
// a text instead of a huge allocation or an access out of bounds. Pure
// functions on memory, callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace launcher::sevenz {

inline constexpr std::size_t SIGNATURE_HEADER_SIZE = 32;

// The start of every 7z file: where the header lies behind the packed data.
struct SignatureHeader {
    std::uint64_t next_header_offset = 0;  // from the end of the signature header
    std::uint64_t next_header_size = 0;
    std::uint32_t next_header_crc = 0;
};

// What a file whose first bytes (`start`, up to all of them) are not 7z's
// signature is, as one sentence for the operator: "an HTML page, not a 7z
// archive ...", a self-extracting program, text, or just "not a 7z archive".
std::string not_7z_text(std::span<const std::uint8_t> start);

// Reads the first 32 bytes of the file (fewer when the file is shorter);
// `file_size` bounds the header's place. Its errors say what the file is
// when it is not an archive the launcher can open: another kind of file, a
// volume of several, an empty archive.
Result<SignatureHeader> parse_signature_header(std::span<const std::uint8_t> bytes, std::uint64_t file_size);

// Method ids as 7-Zip writes them (big-endian bytes packed into a number).
namespace method {
inline constexpr std::uint64_t COPY = 0x00;
inline constexpr std::uint64_t DELTA = 0x03;
inline constexpr std::uint64_t X86 = 0x03030103;  // BCJ
inline constexpr std::uint64_t BCJ2 = 0x0303011B;
inline constexpr std::uint64_t PPMD = 0x030401;
inline constexpr std::uint64_t LZMA = 0x030101;
inline constexpr std::uint64_t LZMA2 = 0x21;
inline constexpr std::uint64_t AES = 0x06F10701;
// Branch filters for programs of other processors, and byte swaps.
inline constexpr std::uint64_t PPC = 0x03030205;
inline constexpr std::uint64_t IA64 = 0x03030401;
inline constexpr std::uint64_t ARM = 0x03030501;
inline constexpr std::uint64_t ARMT = 0x03030701;
inline constexpr std::uint64_t SPARC = 0x03030805;
inline constexpr std::uint64_t ARM64 = 0x0A;
inline constexpr std::uint64_t RISCV = 0x0B;
inline constexpr std::uint64_t SWAP2 = 0x020302;
inline constexpr std::uint64_t SWAP4 = 0x020304;
// Methods of other formats that 7-Zip also writes into a 7z.
inline constexpr std::uint64_t DEFLATE = 0x040108;
inline constexpr std::uint64_t DEFLATE64 = 0x040109;
inline constexpr std::uint64_t BZIP2 = 0x040202;
}  // namespace method

struct Coder {
    std::uint64_t method = 0;
    std::uint32_t in_streams = 1;  // packed side; the unpacked side is always one stream
    std::vector<std::uint8_t> properties;
};

// A coder input fed by another coder's output.
struct Bond {
    std::uint32_t in_index = 0;     // over all coders' inputs, in coder order
    std::uint32_t out_coder = 0;    // the coder whose output feeds it
};

struct Folder {
    std::vector<Coder> coders;
    std::vector<Bond> bonds;
    std::vector<std::uint32_t> packed_inputs;  // coder input index of each packed stream, in order
    std::vector<std::uint64_t> unpack_sizes;   // one per coder: the size of its output
    std::optional<std::uint32_t> crc;          // of the folder's whole output
    std::uint32_t main_coder = 0;              // the coder whose output is the folder's
    std::uint64_t first_pack_stream = 0;       // index into Header::pack_sizes

    std::uint64_t unpack_size() const { return unpack_sizes[main_coder]; }
    // The first input index of each coder.
    std::uint32_t first_input(std::uint32_t coder) const;
};

// An archive may hold millions: the members are in the order that packs them.
struct Entry {
    std::string name;  // UTF-8; an unpaired surrogate becomes U+FFFD
    std::uint64_t size = 0;
    std::uint64_t offset = 0;   // with data: its offset in that folder's output
    std::optional<std::uint32_t> crc;
    std::uint32_t folder = 0;   // with data: the folder it is in
    bool has_data = false;
    bool is_folder = false;     // no data and not marked as an empty file
    bool is_anti = false;       // a deletion marker of an update archive
    bool is_link = false;       // a Unix symbolic link (mode in the attributes)
};

// Pack streams, folders and entries of one header.
struct Header {
    std::uint64_t pack_position = 0;  // of the first pack stream, from the end of the signature header
    std::vector<std::uint64_t> pack_sizes;
    std::vector<std::uint64_t> pack_offsets;  // from the end of the signature header
    std::vector<Folder> folders;
    std::vector<Entry> entries;
};

// What a header block holds: the header itself, or the description of the
// packed stream that holds it (a "packed header": only pack info and folders).
struct HeaderBlock {
    bool encoded = false;
    Header header;
};

// Parses one header block; `packed_area` is the size of the data between the
// signature header and the header (every pack stream must lie inside it).
Result<HeaderBlock> parse_header(std::span<const std::uint8_t> bytes, std::uint64_t packed_area);

// A short text for a method id ("LZMA2", "BCJ", "ARM64"; "method 0x40205"
// for one 7-Zip does not write).
std::string method_name(std::uint64_t id);
// Whether the method is a filter (it changes bytes in place, for a better
// packing by the coder after it) rather than a compression method.
bool is_filter(std::uint64_t id);

}  // namespace launcher::sevenz
