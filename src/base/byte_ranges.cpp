/*
 * Merging on insertion keeps the map's entries disjoint with gaps between them, so a lookup needs
 * only the neighbours of a position.
 */
#include "base/byte_ranges.h"

#include <algorithm>
#include <iterator>

namespace launcher {

void ByteRanges::add(std::uint64_t begin, std::uint64_t end) {
    if (begin >= end) return;
    auto it = ranges_.upper_bound(begin);
    // Equality counts too: with [0, 10) held, adding [10, 20) leaves the one entry [0, 20).
    if (it != ranges_.begin() && std::prev(it)->second >= begin) {
        --it;
        begin = it->first;
        end = std::max(end, it->second);
        it = ranges_.erase(it);
    }
    while (it != ranges_.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = ranges_.erase(it);
    }
    ranges_.emplace(begin, end);
}

bool ByteRanges::covers(std::uint64_t begin, std::uint64_t end) const {
    if (begin >= end) return true;
    auto it = ranges_.upper_bound(begin);
    // Touching ranges were merged, so one entry must hold the whole span.
    return it != ranges_.begin() && std::prev(it)->second >= end;
}

void ByteRanges::add_missing(std::uint64_t begin, std::uint64_t end,
                             std::vector<std::pair<std::uint64_t, std::uint64_t>>& missing) const {
    while (begin < end) {
        // Skip what is held.
        auto it = ranges_.upper_bound(begin);
        // Strictly greater: an entry ending exactly at begin would leave begin unchanged, and the
        // loop would never end.
        if (it != ranges_.begin() && std::prev(it)->second > begin) {
            begin = std::prev(it)->second;
            continue;
        }
        const std::uint64_t stop = it == ranges_.end() ? end : std::min(end, it->first);
        missing.emplace_back(begin, stop);
        begin = stop;
    }
}

}  // namespace launcher
