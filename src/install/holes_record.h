// The record beside a cache archive whose used bytes the unpack behind the
// download gave back to the volume ("client.7z.holes", cache_holes.h): which
// bytes read as zeros now, which of them a continued unpack needs again,
// which files are whole and checked, and where the scan found the segments
// it may start from. It names the archive by its own identity (its size and
// its 32-byte start header), as mirrors share no validator.
//
// Written before each punch (a new file flushed, then renamed over the old
// one), so that it never names fewer holes than the file has. The next start
// reads it as outside input: every count, offset and size is checked here
// against the archive's size, and against its header where it is used
// (unpack_behind.cpp); a record that does not hold up is no record, and the
// archive is then begun again.
//
// Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace launcher {

struct HoleRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    bool operator==(const HoleRange&) const = default;
};

// A place a decoder of a folder may start: its output offset, and the packed
// offset in the file where its chunk begins.
struct ScanRestart {
    std::uint32_t folder = 0;
    std::uint64_t output = 0;
    std::uint64_t packed = 0;
    bool operator==(const ScanRestart&) const = default;
};

struct HolesRecord {
    std::uint64_t size = 0;  // the archive's
    std::array<std::uint8_t, 32> start{};
    std::vector<HoleRange> punched;  // in order, apart
    std::vector<HoleRange> refetch;  // of those, what a continued unpack reads again: in order, apart
    std::vector<HoleRange> checked;  // entries (their indices in the header) whole and checked
    std::vector<ScanRestart> restarts;  // by folder, then output offset
    bool operator==(const HolesRecord&) const = default;
};

// A record holds at most this many lines of each kind, and its text this many
// bytes.
inline constexpr std::size_t MAX_HOLES_RECORD_LINES = 65536;
inline constexpr std::size_t MAX_HOLES_RECORD_SIZE = 8u << 20;

std::string holes_record_text(const HolesRecord& record);
// Fails, saying why, on anything but the form holes_record_text writes (its
// checksum included) with ranges in order within the archive's size, past
// its start header.
Result<HolesRecord> parse_holes_record(std::string_view text);

// The record beside `archive`: none when there is no file; an error when it
// cannot be read or does not hold up.
Result<std::optional<HolesRecord>> read_holes_record(const std::filesystem::path& archive);
// Replaces the record beside `archive`, below `owned_root`.
Result<> write_holes_record(const std::filesystem::path& archive, const HolesRecord& record,
                            const std::filesystem::path& owned_root);

}  // namespace launcher
