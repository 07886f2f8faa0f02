// A set of byte ranges of a file, kept merged: what a download has written
// of an archive (arriving_archive.h), what a repair has fetched of one
// (part_cache.h), what a resume record names (resume_record.h).
//
// Not thread-safe: its owner guards it.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace launcher {

class ByteRanges {
public:
    // Adds [begin, end), merged with every range it reaches or touches.
    void add(std::uint64_t begin, std::uint64_t end);
    // Whether all of [begin, end) is in the set (an empty range always is).
    bool covers(std::uint64_t begin, std::uint64_t end) const;
    // Appends the stretches of [begin, end) that are not in the set, in order.
    void add_missing(std::uint64_t begin, std::uint64_t end,
                     std::vector<std::pair<std::uint64_t, std::uint64_t>>& missing) const;

    // The ranges, begin -> end, in order, neither overlapping nor touching.
    const std::map<std::uint64_t, std::uint64_t>& ranges() const { return ranges_; }

private:
    std::map<std::uint64_t, std::uint64_t> ranges_;
};

}  // namespace launcher
