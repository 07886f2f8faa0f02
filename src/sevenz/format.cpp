// The 7z header parser. The header is a tree of property blocks, each opened
// by a one-byte id; numbers use 7-Zip's variable-length form (the leading one
// bits of the first byte count the bytes that follow).
#include "sevenz/format.h"

#include <algorithm>
#include <array>
#include <bit>

#include <fmt/format.h>
#include <zlib.h>

namespace launcher::sevenz {

namespace {

// Ids that open the blocks of the header. The enum is unscoped over a byte, so its values compare
// directly with what `Cursor::byte()` and `Cursor::number()` return. Streams info blocks read
// their ids as single bytes, while the properties in `parse_files` read theirs as variable-length
// numbers.
enum Id : std::uint8_t {
    END = 0x00,
    HEADER = 0x01,
    ARCHIVE_PROPERTIES = 0x02,
    ADDITIONAL_STREAMS = 0x03,
    MAIN_STREAMS = 0x04,
    FILES_INFO = 0x05,
    PACK_INFO = 0x06,
    UNPACK_INFO = 0x07,
    SUBSTREAMS_INFO = 0x08,
    SIZE = 0x09,
    CRC = 0x0A,
    FOLDER = 0x0B,
    CODERS_UNPACK_SIZE = 0x0C,
    NUM_UNPACK_STREAM = 0x0D,
    EMPTY_STREAM = 0x0E,
    EMPTY_FILE = 0x0F,
    ANTI = 0x10,
    NAME = 0x11,
    WIN_ATTRIBUTES = 0x15,
    ENCODED_HEADER = 0x17,
};

// 7-Zip's own limits for one folder; real archives use at most four coders.
constexpr std::uint64_t MAX_CODERS = 64;
// Bounds the inputs of one coder as well as the sum over a whole folder.
constexpr std::uint64_t MAX_CODER_STREAMS = 64;
// In bytes, for one coder.
constexpr std::uint64_t MAX_PROPERTIES = 256;
// Far beyond any game client, small enough that a hostile count cannot make
// the entry table exhaust memory.
constexpr std::uint64_t MAX_ENTRIES = 4'000'000;
// 7-Zip puts at least one file in every folder it writes.
constexpr std::uint64_t MAX_FOLDERS = MAX_ENTRIES;

// When this bit is set, the upper 16 bits of an attribute word hold a Unix file mode. The two
// masks below apply to that mode after it has been shifted down.
constexpr std::uint32_t ATTRIBUTE_UNIX_EXTENSION = 0x8000;
constexpr std::uint32_t UNIX_TYPE_MASK = 0170000;
constexpr std::uint32_t UNIX_SYMLINK = 0120000;

// The unexpected value converts to a `Result` of whatever type the caller returns, so every parser
// here can return it directly.
std::unexpected<Error> damaged(std::string_view what) { return fail(fmt::format("damaged archive header: {}", what)); }

// A count the archive cannot hold: refused before anything is allocated for it.
std::unexpected<Error> claims_too_many(std::uint64_t n, std::string_view what) {
    return fail(fmt::format("the archive's header claims {} {}, more than its size can hold", n, what));
}

// A cursor over header bytes; every read checks what is left.
class Cursor {
public:
    // Holds a view and a position, not the bytes, so the buffer must outlive the cursor. A copy
    // reads on from the same place independently of the original, which `parse_pack_info` uses to
    // remember where the sizes start.
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Cannot wrap below zero, because `pos_` moves only after a check that the bytes are there.
    std::size_t remaining() const { return bytes_.size() - pos_; }

    Result<std::uint8_t> byte() {
        if (pos_ >= bytes_.size()) return damaged("it ends early");
        return bytes_[pos_++];
    }

    // Each leading one bit of the first byte announces one more byte, lowest first, and the bits
    // below the first zero become the top of the value. For 81 02, the one bit brings in 02 as the
    // low byte; the next bit is zero, so the remaining bits of 81, which are 1, go above it:
    // 0x102, or 258. A first byte of FF is followed by a full 64-bit value.
    Result<std::uint64_t> number() {
        std::uint8_t first = TRY(byte());
        std::uint64_t value = 0;
        std::uint8_t mask = 0x80;
        for (int i = 0; i < 8; ++i) {
            if ((first & mask) == 0) {
                std::uint64_t high = first & (mask - 1u);
                return value | (high << (8 * i));
            }
            std::uint8_t next = TRY(byte());
            value |= std::uint64_t{next} << (8 * i);
            mask >>= 1;
        }
        return value;
    }

    // A count of items each of which needs at least one more byte of the
    // header, so it can never exceed what is left.
    Result<std::uint64_t> count(std::string_view what, std::uint64_t limit) {
        // The number itself is consumed first, so it is compared with the bytes that follow it.
        // That keeps a later allocation of n items in proportion to the header's real size.
        std::uint64_t n = TRY(number());
        if (n > remaining() || n > limit) return damaged(fmt::format("{} count {} is impossible", what, n));
        return n;
    }

    // Fixed four bytes, lowest first. Each byte is widened before its shift, so the top one cannot
    // land in the sign bit of an int.
    Result<std::uint32_t> uint32() {
        auto bytes = TRY(take(4));
        return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
               std::uint32_t{bytes[3]} << 24;
    }

    // Returns a view into the header without copying. The comparison is made in 64 bits before n
    // is narrowed to `size_t`, so a huge length is refused and not cut down to a small one.
    Result<std::span<const std::uint8_t>> take(std::uint64_t n) {
        if (n > remaining()) return damaged("a block runs past its end");
        auto part = bytes_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return part;
    }

    // For ids that must come next; the byte is consumed even when it is the wrong one.
    Result<> expect(std::uint8_t id, std::string_view what) {
        std::uint8_t got = TRY(byte());
        if (got != id) return damaged(fmt::format("expected {}", what));
        return {};
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// The highest bit of each byte belongs to the earliest item. Ten items take two bytes, and item 9
// is bit 0x40 of the second; the unused low bits are ignored. The bytes are taken before the
// vector is allocated, so n is bounded by what the header holds.
Result<std::vector<bool>> bit_vector(Cursor& in, std::uint64_t n) {
    auto bytes = TRY(in.take((n + 7) / 8));
    std::vector<bool> bits(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = (bytes[i / 8] & (0x80 >> (i % 8))) != 0;
    return bits;
}

// An "all defined" byte, then a bit vector when it is 0.
Result<std::vector<bool>> defined_vector(Cursor& in, std::uint64_t n) {
    std::uint8_t all = TRY(in.byte());
    // Here n is backed by no bytes of the header, so the caller must have bounded it already.
    if (all != 0) return std::vector<bool>(static_cast<std::size_t>(n), true);
    return bit_vector(in, n);
}

// All the defined bits come first, then a CRC for the defined items alone. With bits 1, 0, 1 eight
// bytes follow, for items 0 and 2, and item 1 stays without a value.
Result<std::vector<std::optional<std::uint32_t>>> digests(Cursor& in, std::uint64_t n) {
    auto defined = TRY(defined_vector(in, n));
    std::vector<std::optional<std::uint32_t>> crcs(defined.size());
    for (std::size_t i = 0; i < crcs.size(); ++i) {
        if (defined[i]) crcs[i] = TRY(in.uint32());
    }
    return crcs;
}

// Steps over a digest list of n items without keeping it.
Result<> skip_digests(Cursor& in, std::uint64_t n) {
    // Counts the set bits without building a vector, since the pack stream count may be large and
    // nothing has been allocated for it yet. The layout is the one `digests` reads.
    std::uint8_t all = TRY(in.byte());
    std::uint64_t defined = n;
    if (all == 0) {
        auto bytes = TRY(in.take((n + 7) / 8));
        defined = 0;
        for (std::uint64_t i = 0; i < n; ++i) defined += (bytes[i / 8] >> (7 - i % 8)) & 1u;
    }
    // Divides what is left instead of multiplying the count, so the check itself cannot overflow.
    if (defined > in.remaining() / 4) return damaged("a block runs past its end");
    TRY(in.take(4 * defined));
    return {};
}

// Works only for blocks that carry their size. Digest lists have no size in front, so callers must
// recognize CRC and read it by its layout before they fall back to this.
Result<> skip_block(Cursor& in) {
    std::uint64_t size = TRY(in.number());
    TRY(in.take(size));
    return {};
}

// The subtraction cannot wrap, so the answer is exact for every pair. Callers test this before
// they compute a + b.
bool add_overflows(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b; }

// The pack info: where the packed streams lie. Only checked here (each must
// lie inside the packed area); which of them are kept waits for the folders
// (keep_pack_streams), since a hostile count costs nothing until it is
// stored.
struct PackInfo {
    // Stays 0 when the archive has no pack info, which makes `parse_unpack_info` refuse any folder
    // at all.
    std::uint64_t count = 0;
    Cursor sizes{std::span<const std::uint8_t>{}};  // at the first size
};

// Makes the first of two passes over the sizes: it checks every stream against the packed area and
// stores none. `keep_pack_streams` makes the second pass once the folders have told how many
// streams they read. Positions are relative to the start of the packed area, not to the file.
Result<PackInfo> parse_pack_info(Cursor& in, Header& header, std::uint64_t packed_area) {
    header.pack_position = TRY(in.number());
    PackInfo info;
    info.count = TRY(in.count("pack stream", UINT32_MAX));
    TRY(in.expect(SIZE, "pack sizes"));
    // The copy must be taken before the loop below moves `in` past the sizes.
    info.sizes = in;
    std::uint64_t offset = header.pack_position;
    if (offset > packed_area) return damaged("packed data starts past its area");
    for (std::uint64_t i = 0; i < info.count; ++i) {
        std::uint64_t size = TRY(in.number());
        // The overflow test comes first, because a wrapped sum could pass the comparison with the
        // area.
        if (add_overflows(offset, size) || offset + size > packed_area) return damaged("packed data runs past its area");
        offset += size;
    }
    while (true) {
        std::uint8_t id = TRY(in.byte());
        if (id == END) return info;
        if (id == CRC) {
            TRY(skip_digests(in, info.count));
        } else {
            TRY(skip_block(in));
        }
    }
}

// Keeps the first `needed` pack streams, the ones the folders read. The
// others must at least hold a byte each of the packed area.
Result<> keep_pack_streams(const PackInfo& info, Header& header, std::uint64_t needed, std::uint64_t packed_area) {
    // Also protects the second pass: beyond `info.count` the saved cursor would read other blocks
    // as sizes.
    if (needed > info.count) return damaged("the folders need more packed streams than there are");
    if (info.count - needed > packed_area) return claims_too_many(info.count, "pack streams");
    Cursor in = info.sizes;
    header.pack_sizes.reserve(static_cast<std::size_t>(needed));
    header.pack_offsets.reserve(static_cast<std::size_t>(needed));
    // Offsets are running sums from the pack position: with position 10 and sizes 5 and 7 they are
    // 10 and 15. No overflow test is needed, as `parse_pack_info` has already added up the same
    // bytes.
    std::uint64_t offset = header.pack_position;
    for (std::uint64_t i = 0; i < needed; ++i) {
        std::uint64_t size = TRY(in.number());
        header.pack_sizes.push_back(size);
        header.pack_offsets.push_back(offset);
        offset += size;
    }
    return {};
}

// Walks the coder tree from the main coder: every coder must be reached
// exactly once, so the bonds hold no cycle and no coder hangs loose.
Result<> check_tree(const Folder& folder, std::uint32_t coder, std::vector<bool>& seen, int depth) {
    // A coder seen before means that the bonds lead back to it. The depth limit bounds the
    // recursion as well, whatever the bonds say.
    if (depth > static_cast<int>(MAX_CODERS) || seen[coder]) return damaged("the coders form a cycle");
    seen[coder] = true;
    std::uint32_t first = folder.first_input(coder);
    // Follows the data backwards: a bond whose `in_index` is one of this coder's inputs names the
    // coder whose output feeds it. An input without a bond is read from a packed stream and ends
    // the walk there.
    for (std::uint32_t input = first; input < first + folder.coders[coder].in_streams; ++input) {
        for (const Bond& bond : folder.bonds) {
            if (bond.in_index == input) TRY(check_tree(folder, bond.out_coder, seen, depth + 1));
        }
    }
    return {};
}

// Reads the coders, then the bonds, then which inputs take packed streams, and finally checks that
// the whole forms one tree. Inputs are numbered across the folder, coder after coder, while an
// output is named by its coder, since each has exactly one.
Result<Folder> parse_folder(Cursor& in) {
    Folder folder;
    std::uint64_t coders = TRY(in.number());
    if (coders == 0 || coders > MAX_CODERS) return damaged("a folder's coder count is impossible");
    std::uint64_t inputs = 0;
    for (std::uint64_t i = 0; i < coders; ++i) {
        // The low four bits give the length of the method id, 0x10 says that stream counts follow,
        // and 0x20 says that properties follow.
        std::uint8_t flags = TRY(in.byte());
        if ((flags & 0xC0) != 0) return damaged("a coder uses reserved flags");
        auto id = TRY(in.take(flags & 0x0F));
        // Four bits allow a length of 15, but `coder.method` has 64 bits, and a longer id would
        // lose its first bytes in the shifts below.
        if (id.size() > 8) return damaged("a method id is too long");
        Coder coder;
        // The first byte is the most significant: 03 01 01 becomes 0x030101.
        for (std::uint8_t b : id) coder.method = coder.method << 8 | b;
        if ((flags & 0x10) != 0) {
            std::uint64_t ins = TRY(in.number());
            std::uint64_t outs = TRY(in.number());
            // One output per coder is what lets a bond name its source by coder index alone.
            if (ins == 0 || ins > MAX_CODER_STREAMS || outs != 1) return damaged("a coder's stream counts are impossible");
            coder.in_streams = static_cast<std::uint32_t>(ins);
        }
        inputs += coder.in_streams;
        // Checked after every coder, so the sum stays small and can size the vectors below.
        if (inputs > MAX_CODER_STREAMS) return damaged("a folder has too many coder streams");
        if ((flags & 0x20) != 0) {
            std::uint64_t size = TRY(in.number());
            if (size > MAX_PROPERTIES) return damaged("coder properties are too long");
            auto props = TRY(in.take(size));
            coder.properties.assign(props.begin(), props.end());
        }
        folder.coders.push_back(std::move(coder));
    }

    std::vector<bool> input_bound(static_cast<std::size_t>(inputs), false);
    std::vector<bool> output_bound(static_cast<std::size_t>(coders), false);
    // Every output except the final one feeds another coder, so there is one bond fewer than
    // coders.
    for (std::uint64_t i = 0; i + 1 < coders; ++i) {
        std::uint64_t in_index = TRY(in.number());
        std::uint64_t out_coder = TRY(in.number());
        // The ranges are tested before the indexes are used in the vectors. Refusing an input or
        // output that is already bound keeps each of them in at most one bond.
        if (in_index >= inputs || out_coder >= coders || input_bound[in_index] || output_bound[out_coder]) {
            return damaged("a bond between coders is impossible");
        }
        input_bound[in_index] = output_bound[out_coder] = true;
        folder.bonds.push_back({static_cast<std::uint32_t>(in_index), static_cast<std::uint32_t>(out_coder)});
    }
    // Must precede the subtraction below, which would otherwise wrap.
    if (inputs < coders - 1) return damaged("a folder has fewer inputs than bonds");
    // Inputs left without a bond read packed streams. A BCJ2 coder with four inputs joined to
    // three coders with one input each has 7 inputs and 3 bonds, so 4 packed streams.
    std::uint64_t packed = inputs - (coders - 1);
    // A single packed input is not listed in the header, since it can only be the one without a
    // bond. Several are listed, and their order decides which pack stream each one reads.
    if (packed == 1) {
        for (std::uint32_t i = 0; i < inputs; ++i) {
            if (!input_bound[i]) folder.packed_inputs.push_back(i);
        }
    } else {
        for (std::uint64_t i = 0; i < packed; ++i) {
            std::uint64_t index = TRY(in.number());
            if (index >= inputs || input_bound[index]) return damaged("a packed stream's coder input is impossible");
            input_bound[index] = true;
            folder.packed_inputs.push_back(static_cast<std::uint32_t>(index));
        }
    }
    if (folder.packed_inputs.size() != packed) return damaged("a folder's packed streams do not add up");
    // The bonds have bound all outputs but one, so exactly one coder matches; its output is the
    // folder's.
    for (std::uint32_t i = 0; i < coders; ++i) {
        if (!output_bound[i]) folder.main_coder = i;
    }
    std::vector<bool> seen(static_cast<std::size_t>(coders), false);
    TRY(check_tree(folder, folder.main_coder, seen, 0));
    // `check_tree` sees only what the main coder reaches. Two coders that feed each other apart
    // from it would raise no error there, but they stay unseen and are caught here.
    if (std::find(seen.begin(), seen.end(), false) != seen.end()) return damaged("a coder is not connected");
    return folder;
}

// The folders; `pack` is the pack info before them. In any archive 7-Zip
// writes every folder reads a pack stream of its own and at least a byte of
// packed data, so a folder count past either is refused before a folder is
// allocated.
Result<> parse_unpack_info(Cursor& in, Header& header, const PackInfo& pack, std::uint64_t packed_area) {
    TRY(in.expect(FOLDER, "folders"));
    std::uint64_t n = TRY(in.number());
    if (n > pack.count || n > packed_area || n > MAX_FOLDERS || n > in.remaining()) return claims_too_many(n, "folders");
    if (TRY(in.byte()) != 0) return damaged("external folders are not supported");
    header.folders.reserve(static_cast<std::size_t>(n));
    std::uint64_t pack_stream = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        Folder folder = TRY(parse_folder(in));
        // Pack streams are dealt out in folder order without gaps. Folders with 1, 4 and 1 packed
        // inputs start at streams 0, 1 and 5.
        folder.first_pack_stream = pack_stream;
        pack_stream += folder.packed_inputs.size();
        if (pack_stream > pack.count) return damaged("the folders need more packed streams than there are");
        header.folders.push_back(std::move(folder));
    }
    // Only now is the number of streams in use known, so the sizes from the pack info can be
    // stored.
    TRY(keep_pack_streams(pack, header, pack_stream, packed_area));
    TRY(in.expect(CODERS_UNPACK_SIZE, "unpack sizes"));
    // The sizes are added up later (the total to unpack, free space); a sum
    // past 2^64 would wrap into a small number.
    std::uint64_t total = 0;
    for (Folder& folder : header.folders) {
        // The header gives a size for the output of every coder, not just the main one, for all
        // folders in turn.
        for (std::size_t i = 0; i < folder.coders.size(); ++i) folder.unpack_sizes.push_back(TRY(in.number()));
        if (add_overflows(total, folder.unpack_size())) return damaged("the folders' sizes add up past 2^64 bytes");
        total += folder.unpack_size();
    }
    while (true) {
        std::uint8_t id = TRY(in.byte());
        if (id == END) return {};
        if (id == CRC) {
            // One item per folder, so the index below stays within `header.folders`.
            auto crcs = TRY(digests(in, n));
            for (std::size_t i = 0; i < crcs.size(); ++i) header.folders[i].crc = crcs[i];
        } else {
            TRY(skip_block(in));
        }
    }
}

// A slice of a folder's unpacked output that holds the data of one entry. `parse_files` hands
// these out in order to the entries that have data.
struct Substream {
    std::uint32_t folder = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;
};

// Cuts each folder's output into substreams. Up to three lists come in turn: counts per folder,
// sizes, and digests. With `present` false nothing is read, and each folder is one substream that
// covers it whole and takes its CRC.
Result<std::vector<Substream>> parse_substreams(Cursor& in, const Header& header, bool present) {
    std::vector<std::uint64_t> counts(header.folders.size(), 1);
    std::uint8_t id = END;
    if (present) {
        id = TRY(in.byte());
        if (id == NUM_UNPACK_STREAM) {
            std::uint64_t sum = 0;
            for (auto& count : counts) {
                count = TRY(in.number());
                // Every substream but a folder's last needs a size of at
                // least one byte in the header.
                if (count > in.remaining() + 1) return damaged("a substream count is impossible");
                sum += count;
                // Tested at each step, so the sum cannot wrap and the vectors built from the
                // counts stay bounded.
                if (sum > MAX_ENTRIES) return damaged("too many substreams");
            }
            id = TRY(in.byte());
        }
    }
    std::vector<Substream> streams;
    // Remembered here because `id` is overwritten once the sizes have been read.
    bool sized = id == SIZE;
    for (std::uint32_t f = 0; f < header.folders.size(); ++f) {
        const Folder& folder = header.folders[f];
        // A folder may hold no substream; it then adds nothing to the list and has no sizes in the
        // header.
        if (counts[f] == 0) continue;
        if (counts[f] > 1 && !sized) return damaged("substream sizes are missing");
        std::uint64_t offset = 0;
        // The last size is not stored but is what remains of the folder. For a folder of 100 bytes
        // with stored sizes 30 and 50, the substreams start at 0, 30 and 80, and the last is 20
        // bytes long.
        for (std::uint64_t i = 0; i + 1 < counts[f]; ++i) {
            std::uint64_t size = TRY(in.number());
            // Keeps `offset` within the folder, so the remainder computed for the last substream
            // cannot wrap.
            if (add_overflows(offset, size) || offset + size > folder.unpack_size()) {
                return damaged("substream sizes exceed their folder");
            }
            streams.push_back({f, offset, size, std::nullopt});
            offset += size;
        }
        streams.push_back({f, offset, folder.unpack_size() - offset, std::nullopt});
        if (counts[f] == 1) streams.back().crc = folder.crc;
    }
    if (sized) id = TRY(in.byte());

    // The digest list leaves out substreams whose CRC is already known from their folder. If one
    // folder has a CRC and a single substream and another has three substreams, the list has three
    // items, not four.
    std::uint64_t unknown = 0;
    for (std::uint32_t f = 0; f < header.folders.size(); ++f) {
        if (!(counts[f] == 1 && header.folders[f].crc)) unknown += counts[f];
    }
    while (present && id != END) {
        if (id == CRC) {
            auto crcs = TRY(digests(in, unknown));
            std::size_t next = 0;
            // `at` steps through all substreams, `next` only through the listed digests. Both must
            // visit the folders in the order in which `streams` was filled.
            std::size_t at = 0;
            for (std::uint32_t f = 0; f < header.folders.size(); ++f) {
                bool known = counts[f] == 1 && header.folders[f].crc;
                for (std::uint64_t i = 0; i < counts[f]; ++i, ++at) {
                    if (!known) streams[at].crc = crcs[next++];
                }
            }
        } else {
            TRY(skip_block(in));
        }
        id = TRY(in.byte());
    }
    return streams;
}

// UTF-16LE to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8_from_utf16(std::span<const std::uint16_t> units) {
    std::string out;
    out.reserve(units.size());
    // Writes one code point in one to four bytes: the lead byte carries the top bits and each
    // following byte six more.
    auto put = [&out](std::uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    };
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t u = units[i];
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600, written as F0 9F 98 80.
            put(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u < 0xE000) {
            // Only this unit is consumed; the next one is looked at afresh and may begin a valid
            // pair.
            put(0xFFFD);
        } else {
            put(u);
        }
    }
    return out;
}

// The names block, straight into the entries.
Result<> parse_names(std::span<const std::uint8_t> data, std::vector<Entry>& entries) {
    Cursor in(data);
    if (TRY(in.byte()) != 0) return damaged("external names are not supported");
    if (in.remaining() % 2 != 0) return damaged("the names block has an odd size");
    std::vector<std::uint16_t> units;
    std::size_t next = 0;
    // Leaves out the byte that `in` has just read; from here on the units are read directly and
    // not through the cursor.
    auto bytes = data.subspan(1);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        std::uint16_t unit = static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8);
        if (unit == 0) {
            if (next == entries.size()) return damaged("there are more names than entries");
            entries[next++].name = utf8_from_utf16(units);
            units.clear();
        } else {
            units.push_back(unit);
        }
    }
    // Units left over mean that the last name lacks its zero; a smaller `next` means that some
    // entries got no name.
    if (!units.empty() || next != entries.size()) return damaged("the names do not match the entries");
    return {};
}

// The attributes block: only whether an entry is a Unix symbolic link is kept.
Result<> parse_attributes(std::span<const std::uint8_t> data, std::vector<Entry>& entries) {
    Cursor in(data);
    // The defined bits come before the external byte here, whereas the names block begins with
    // that byte.
    auto defined = TRY(defined_vector(in, entries.size()));
    if (TRY(in.byte()) != 0) return damaged("external attributes are not supported");
    for (std::size_t i = 0; i < defined.size(); ++i) {
        // Entries without attributes have no word in the block, so nothing may be read for them.
        if (!defined[i]) continue;
        std::uint32_t attr = TRY(in.uint32());
        // For 0xA1FF8000 the extension bit is set and the upper half is 0xA1FF; masked with 0xF000
        // it gives 0xA000, which is 0120000 in octal, a symbolic link.
        entries[i].is_link =
            (attr & ATTRIBUTE_UNIX_EXTENSION) != 0 && ((attr >> 16) & UNIX_TYPE_MASK) == UNIX_SYMLINK;
    }
    return {};
}

// Reads the properties first and joins entries to substreams only after the last one, because
// which entries have data is known from the empty stream bits alone.
Result<> parse_files(Cursor& in, Header& header, const std::vector<Substream>& streams) {
    std::uint64_t n = TRY(in.count("entry", MAX_ENTRIES));
    // The entries are filled in as their properties come: an archive may
    // hold millions, so nothing is kept twice.
    std::vector<Entry>& entries = header.entries;
    entries.resize(static_cast<std::size_t>(n));
    std::vector<bool> empty_stream(static_cast<std::size_t>(n), false);
    std::vector<bool> empty_file, anti;
    std::uint64_t empties = 0;
    while (true) {
        std::uint64_t type = TRY(in.number());
        if (type == END) break;
        std::uint64_t size = TRY(in.number());
        // The whole block is taken before its type is looked at, so `in` stands at the next
        // property even when a block is skipped or not read to its end.
        auto data = TRY(in.take(size));
        Cursor block(data);
        switch (type) {
        case EMPTY_STREAM:
            empty_stream = TRY(bit_vector(block, n));
            // The empty file and anti vectors have one bit per empty entry, not per entry, and are
            // read with this count. Both are reset here so that they have the right length even
            // when their blocks are absent.
            empties = static_cast<std::uint64_t>(std::count(empty_stream.begin(), empty_stream.end(), true));
            empty_file.assign(static_cast<std::size_t>(empties), false);
            anti.assign(static_cast<std::size_t>(empties), false);
            break;
        case EMPTY_FILE:
            empty_file = TRY(bit_vector(block, empties));
            break;
        case ANTI:
            anti = TRY(bit_vector(block, empties));
            break;
        case NAME:
            TRY(parse_names(data, entries));
            break;
        case WIN_ATTRIBUTES:
            TRY(parse_attributes(data, entries));
            break;
        default:  // times, start positions, padding: not applied
            break;
        }
    }
    // Guarantees that the loop below uses each substream exactly once and never indexes past the
    // last. Five entries of which two are empty need three substreams.
    if (n - empties != streams.size()) return damaged("the entries with data do not match the substreams");

    // Two positions advance separately, one over the substreams and one over the empty entries.
    // With empty stream bits 0, 1, 0, 1 and empty file bits 1, 0, entries 0 and 2 take substreams
    // 0 and 1, entry 1 is an empty file and entry 3 a folder.
    std::size_t next_stream = 0, next_empty = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& entry = entries[i];
        if (!empty_stream[i]) {
            const Substream& stream = streams[next_stream++];
            entry.has_data = true;
            entry.folder = stream.folder;
            entry.offset = stream.offset;
            entry.size = stream.size;
            entry.crc = stream.crc;
        } else {
            // Without data the entry is a folder unless marked an empty file;
            // with data it is always a file, whatever its attributes say.
            entry.is_folder = !empty_file[next_empty];
            entry.is_anti = anti[next_empty];
            ++next_empty;
        }
    }
    return {};
}

// The blocks are optional but their order is fixed: pack info, folders, substreams, end. Each step
// needs the one before it, as folders are checked against the pack streams and substreams against
// the folders' sizes.
Result<std::vector<Substream>> parse_streams_info(Cursor& in, Header& header, std::uint64_t packed_area) {
    std::uint8_t id = TRY(in.byte());
    PackInfo pack;
    if (id == PACK_INFO) {
        pack = TRY(parse_pack_info(in, header, packed_area));
        id = TRY(in.byte());
    }
    if (id == UNPACK_INFO) {
        TRY(parse_unpack_info(in, header, pack, packed_area));
        id = TRY(in.byte());
    } else {
        // Without folders no pack stream is kept, but the claimed count is still held against the
        // packed area.
        TRY(keep_pack_streams(pack, header, 0, packed_area));
    }
    std::vector<Substream> streams;
    if (id == SUBSTREAMS_INFO) {
        streams = TRY(parse_substreams(in, header, true));
        id = TRY(in.byte());
    } else {
        streams = TRY(parse_substreams(in, header, false));
    }
    if (id != END) return damaged("unexpected block in the streams info");
    return streams;
}

}  // namespace

// Numbers inputs across the folder in coder order. With 4, 1 and 1 inputs, the coders start at 0,
// 4 and 5.
std::uint32_t Folder::first_input(std::uint32_t coder) const {
    std::uint32_t first = 0;
    for (std::uint32_t i = 0; i < coder; ++i) first += coders[i].in_streams;
    return first;
}

namespace {

constexpr std::array<std::uint8_t, 6> SIGNATURE{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};

// The prefix is converted to unsigned bytes, because a plain char such as \xEF may be negative and
// would then never equal the byte. Input shorter than the prefix does not match.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                                                       [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

// ASCII alone: of random bytes, hardly 32 in a row are.
bool is_text_byte(std::uint8_t b) { return (b >= 0x20 && b < 0x7F) || b == '\n' || b == '\r' || b == '\t'; }

}  // namespace

// Guesses from the first bytes what the file is, for the error message. The order matters: a web
// page is usually plain text too, so the test for '<' must come before the one for text.
std::string not_7z_text(std::span<const std::uint8_t> start) {
    if (start.empty()) return "an empty file, not a 7z archive";
    // Servers answer a wrong path with a page of their own, often with 200.
    std::span<const std::uint8_t> text = start;
    // A byte order mark and leading blanks may stand before the page's first tag. They are dropped
    // from `text` only, and the later tests look at `start` unchanged.
    if (starts_with(text, "\xEF\xBB\xBF")) text = text.subspan(3);
    while (!text.empty() && (text[0] == ' ' || text[0] == '\n' || text[0] == '\r' || text[0] == '\t')) text = text.subspan(1);
    if (!text.empty() && text[0] == '<') {
        return "an HTML page, not a 7z archive (a web page was served in place of the archive: is the URL right?)";
    }
    // 7-Zip's self-extracting modules are Windows programs with the archive
    // behind them.
    if (starts_with(start, "MZ")) {
        return "a Windows program (a self-extracting archive?), not a 7z archive: publish the .7z itself, "
               "made without -sfx";
    }
    if (starts_with(start, "\x7F" "ELF")) return "a Linux program, not a 7z archive";
    if (std::ranges::all_of(start, is_text_byte)) return "a text file, not a 7z archive";
    return "not a 7z archive";
}

// Checks the fixed block at the start of the file: six signature bytes, two version bytes, a CRC,
// and the 20 bytes it covers, which say where the real header lies and give its size and CRC.
// `bytes` must be the beginning of a file of `file_size` bytes.
Result<SignatureHeader> parse_signature_header(std::span<const std::uint8_t> bytes, std::uint64_t file_size) {
    // Comes before the length check, so a short file of another kind is still described by its
    // content.
    if (!starts_with(bytes, std::string_view(reinterpret_cast<const char*>(SIGNATURE.data()), SIGNATURE.size()))) {
        return fail(not_7z_text(bytes), ErrorKind::NotAnArchive);
    }
    if (bytes.size() < SIGNATURE_HEADER_SIZE) return fail("not a 7z archive (the file is too short)");
    if (bytes[6] != 0) return fail(fmt::format("unsupported 7z format version {}.{}", bytes[6], bytes[7]));
    Cursor in(bytes.subspan(8, 24));
    std::uint32_t start_crc = TRY(in.uint32());
    // Covers bytes 12 to 31, the offset, size and CRC read below, so none of them is used before
    // it has been verified.
    if (crc32(0, bytes.data() + 12, 20) != start_crc) return fail("damaged archive: the start header's CRC does not match");
    // Lower half first, like the bytes within each half.
    auto u64 = [&]() -> Result<std::uint64_t> {
        std::uint64_t lo = TRY(in.uint32());
        std::uint64_t hi = TRY(in.uint32());
        return lo | hi << 32;
    };
    SignatureHeader header;
    header.next_header_offset = TRY(u64());
    header.next_header_size = TRY(u64());
    header.next_header_crc = TRY(in.uint32());
    // Header offsets count from the end of the signature header, so its size does not belong to
    // the room.
    std::uint64_t room = file_size - SIGNATURE_HEADER_SIZE;
    // Compares by subtraction, since offset plus size could wrap. With a room of 968 and an offset
    // of 900, a size of up to 68 fits.
    if (header.next_header_offset > room || header.next_header_size > room - header.next_header_offset) {
        // 7-Zip writes the header last: in the first of several volumes it
        // lies in the last one.
        return fail("the file ends before the archive's header: a part of a multi-volume archive (7-Zip's -v "
                    "switch), which the launcher cannot install, or a file cut short (truncated download?); "
                    "publish the archive as one whole file");
    }
    if (header.next_header_size == 0 && header.next_header_offset == 0) {
        return fail("an empty 7z archive: it holds no files");
    }
    if (header.next_header_size == 0) return fail("damaged archive: it has no header");
    return header;
}

// Parses either form of the header. A plain one yields folders and entries. An encoded one yields
// only the streams in which the real header is packed, with `encoded` set and no entries; the
// caller has to decode that folder and parse the result.
Result<HeaderBlock> parse_header(std::span<const std::uint8_t> bytes, std::uint64_t packed_area) {
    Cursor in(bytes);
    HeaderBlock block;
    std::uint8_t id = TRY(in.byte());
    if (id == ENCODED_HEADER) {
        block.encoded = true;
        // Called for the folders it puts into the header; the substreams are not needed, as the
        // packed header is a folder's whole output.
        auto streams = TRY(parse_streams_info(in, block.header, packed_area));
        if (block.header.folders.empty()) return damaged("the packed header has no folder");
        return block;
    }
    if (id != HEADER) return damaged("it does not start with a header block");
    Header& header = block.header;
    id = TRY(in.byte());
    if (id == ARCHIVE_PROPERTIES) {
        while (TRY(in.number()) != 0) TRY(skip_block(in));
        id = TRY(in.byte());
    }
    if (id == ADDITIONAL_STREAMS) return damaged("additional streams are not supported");
    std::vector<Substream> streams;
    if (id == MAIN_STREAMS) {
        streams = TRY(parse_streams_info(in, header, packed_area));
        id = TRY(in.byte());
    }
    if (id == FILES_INFO) {
        TRY(parse_files(in, header, streams));
        id = TRY(in.byte());
    } else if (!streams.empty()) {
        // Substreams without a file list would belong to no entry. When both are absent, the
        // header is valid and empty.
        return damaged("data without entries");
    }
    if (id != END) return damaged("unexpected block in the header");
    return block;
}

// Names for messages; an id not listed is shown in hexadecimal, so 0x1234 becomes "method 0x1234".
std::string method_name(std::uint64_t id) {
    switch (id) {
    case method::COPY: return "Copy";
    case method::DELTA: return "Delta";
    case method::X86: return "BCJ";
    case method::BCJ2: return "BCJ2";
    case method::PPMD: return "PPMd";
    case method::LZMA: return "LZMA";
    case method::LZMA2: return "LZMA2";
    case method::AES: return "AES";
    case method::PPC: return "PPC";
    case method::IA64: return "IA64";
    case method::ARM: return "ARM";
    case method::ARMT: return "ARMT";
    case method::SPARC: return "SPARC";
    case method::ARM64: return "ARM64";
    case method::RISCV: return "RISCV";
    case method::SWAP2: return "Swap2";
    case method::SWAP4: return "Swap4";
    case method::DEFLATE: return "Deflate";
    case method::DEFLATE64: return "Deflate64";
    case method::BZIP2: return "BZip2";
    default: return fmt::format("method 0x{:X}", id);
    }
}

// Filters recode bytes so that they compress better and do not compress by themselves. Copy, AES
// and unknown ids count as no filter.
bool is_filter(std::uint64_t id) {
    switch (id) {
    case method::DELTA:
    case method::X86:
    case method::BCJ2:
    case method::PPC:
    case method::IA64:
    case method::ARM:
    case method::ARMT:
    case method::SPARC:
    case method::ARM64:
    case method::RISCV:
    case method::SWAP2:
    case method::SWAP4:
        return true;
    default:
        return false;
    }
}

}  // namespace launcher::sevenz
