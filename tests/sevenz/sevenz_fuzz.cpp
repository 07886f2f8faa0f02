// A fuzz target for the 7z reader: any bytes as an archive file. The header
// is read and checked, the plan made, and every folder small enough decoded
// into memory. Nothing may crash, hang, read out of bounds or allocate
// without bound; errors are the expected outcome.
//
// Built with the address and undefined-behaviour sanitizers. Without
// libFuzzer (Debian's clang 14 cannot compile the launcher's C++23) the
// main() below is the driver: it mutates seed archives at random, from a
// fixed seed so that a failure repeats.
//
//   [SEVENZ_FUZZ_SEED=N] sevenz_fuzz ITERATIONS SEED_ARCHIVE...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "sevenz/archive.h"
#include "sevenz/decode.h"
#include "sevenz/lzma2_scan.h"

namespace {

using namespace launcher::sevenz;

constexpr std::uint64_t MAX_DECODE = 8u << 20;

// Everything the decoders gave, bytes and outcomes, folded into one CRC. The
// driver built with the C LZMA loop and the one with the assembler loop must
// print the same digests for the same mutants (sevenz_fuzz.sh compares them).
std::uint32_t output_digest = 0;

void digest(const std::uint8_t* bytes, std::size_t size) {
    output_digest = static_cast<std::uint32_t>(crc32(output_digest, bytes, static_cast<unsigned>(size)));
}

void digest_outcome(std::uint8_t tag) { digest(&tag, 1); }

template <typename Stream>
void drain(Stream& stream, std::vector<std::uint8_t>& sink, std::uint64_t limit) {
    if (!stream) {
        digest_outcome('O');  // could not open
        return;
    }
    std::uint64_t total = 0;
    for (;;) {
        auto got = (*stream)->read(sink);
        if (!got) {
            digest_outcome('E');
            return;
        }
        if (*got == 0) {
            digest_outcome('Z');
            return;
        }
        digest(sink.data(), *got);
        total += *got;
        if (total > limit) std::abort();  // a stream never gives more than its size
    }
}

void decode_small_folders(const Header& header, const ByteSource& source) {
    std::vector<std::uint8_t> sink(64 * 1024);
    for (std::uint32_t f = 0; f < header.folders.size(); ++f) {
        const Folder& folder = header.folders[f];
        if (!folder_supported(folder) || folder.unpack_size() > MAX_DECODE || folder_memory(folder) > (64u << 20)) {
            continue;
        }
        if (auto segments = folder_segments(header, f, source)) {
            for (const auto& segment : *segments) {
                if (!segment.lzma2) continue;
                const auto& s = *segment.lzma2;
                auto stream = open_lzma2_segment(source, s.packed_offset, s.packed_size, s.unpacked_size,
                                                 folder.coders[0].properties[0]);
                drain(stream, sink, UINT64_MAX);
            }
        }
        auto stream = open_folder(header, f, source, SIGNATURE_HEADER_SIZE);
        drain(stream, sink, folder.unpack_size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MemorySource source(std::span<const std::uint8_t>(data, size));
    auto header = read_header(source);
    if (!header) return 0;
    for (const Entry& entry : header->entries) {
        if (entry.has_data && (entry.folder >= header->folders.size() ||
                               entry.offset + entry.size > header->folders[entry.folder].unpack_size())) {
            std::abort();  // the parser promised to check these
        }
    }
    decode_small_folders(*header, source);
    return 0;
}

#ifndef SEVENZ_FUZZ_LIBFUZZER
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sevenz_fuzz ITERATIONS SEED_ARCHIVE...\n");
        return 2;
    }
    const long iterations = std::strtol(argv[1], nullptr, 10);
    std::vector<std::vector<std::uint8_t>> seeds;
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(seeds.back().data(), seeds.back().size());
    }
    // SEVENZ_FUZZ_SEED picks another sequence of mutants (scripts/fuzz).
    const char* seed = std::getenv("SEVENZ_FUZZ_SEED");
    std::mt19937_64 random(seed != nullptr ? std::strtoull(seed, nullptr, 10) : 20261220);
    const std::uint8_t interesting[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xFE, 0xE0, 0x17, 0x0B, 0x21};
    for (long n = 0; n < iterations; ++n) {
        std::vector<std::uint8_t> bytes = seeds[random() % seeds.size()];
        // Most of an archive is packed data; the header sits at its end, so
        // mutations favour the last bytes and the signature header.
        int mutations = 1 + static_cast<int>(random() % 8);
        for (int m = 0; m < mutations && !bytes.empty(); ++m) {
            std::size_t at;
            switch (random() % 4) {
            case 0: at = random() % std::min<std::size_t>(bytes.size(), 32); break;
            case 1: at = bytes.size() - 1 - random() % std::min<std::size_t>(bytes.size(), 512); break;
            default: at = random() % bytes.size(); break;
            }
            switch (random() % 5) {
            case 0: bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
            case 1: bytes[at] = interesting[random() % sizeof interesting]; break;
            case 2: bytes[at] = static_cast<std::uint8_t>(random()); break;
            case 3: bytes.resize(at); break;
            default: bytes.insert(bytes.begin() + static_cast<long>(at), static_cast<std::uint8_t>(random())); break;
            }
        }
        // Mutated headers fail their CRC at once; fixing the CRCs up lets
        // most mutants reach the parser itself.
        if (bytes.size() >= SIGNATURE_HEADER_SIZE && random() % 4 != 0) {
            MemorySource view(bytes);
            auto fix = [&](std::size_t crc_at, std::size_t from, std::size_t length) {
                if (from + length > bytes.size() || from + length < from) return;
                std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, bytes.data() + from, static_cast<unsigned>(length)));
                for (int i = 0; i < 4; ++i) bytes[crc_at + i] = static_cast<std::uint8_t>(crc >> (8 * i));
            };
            auto u64 = [&](std::size_t at) {
                std::uint64_t v = 0;
                for (int i = 7; i >= 0; --i) v = v << 8 | bytes[at + i];
                return v;
            };
            std::uint64_t offset = u64(12), length = u64(20);
            if (offset < bytes.size() && length < bytes.size()) {
                fix(28, static_cast<std::size_t>(SIGNATURE_HEADER_SIZE + offset), static_cast<std::size_t>(length));
            }
            fix(8, 12, 20);
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        if ((n + 1) % 1000 == 0) std::printf("%ld mutants: output digest %08x\n", n + 1, output_digest);
    }
    std::printf("%ld mutants of %zu seeds: no crash, output digest %08x\n", iterations, seeds.size(), output_digest);
    return 0;
}
#endif
