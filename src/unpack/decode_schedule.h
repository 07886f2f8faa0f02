// The schedule of the parallel unpack: in which order its units of work
// start, how many pool threads take them, and which units get a helper
// thread that decodes ahead of their writer.
//
// The unpack can end no sooner than its slowest unit decoded alone, so that
// unit starts first, and the pool's threads and the helpers together never
// outnumber the processors (unless more threads are asked for than there are
// processors): the slowest decode never waits for a core. The
// helpers go to the longest units, as many as there are processors the pool
// leaves spare; when the pool alone would take every processor, a smaller
// pool is chosen if the estimate says a helper for the longest units ends
// the unpack sooner.
//
// Pure functions of the units' sizes and the machine's counts; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace launcher {

// What one unit (a task, or the stored folders taken together) holds.
struct UnitSize {
    std::uint64_t coded = 0;   // LZMA-coded bytes (all packed bytes of other coders)
    std::uint64_t stored = 0;  // bytes stored as they are: LZMA2's stored chunks, Copy folders
    std::uint64_t output = 0;  // bytes it writes
    std::uint64_t memory = 0;  // decoder memory while it runs
};

struct ScheduleLimits {
    unsigned processors = 1;       // logical processors this process may run on
    unsigned threads = 0;          // the most pool threads asked for; 0: one per processor
    unsigned max_threads = 256;    // never more pool threads than this
    std::uint64_t memory_budget = 0;  // the most decoder memory at once
};

struct DecodeSchedule {
    std::vector<std::size_t> order;  // unit indices, in the order they start
    unsigned threads = 1;            // pool threads (1: the caller's own, sequentially)
    std::vector<bool> ahead;         // per unit index: decoded ahead on a helper thread
    double estimate = 0;             // the estimated time of the whole, in UnitTime units
};

// A unit's estimated time, in the time one LZMA-coded byte takes to decode:
// `decode` on the thread that decodes it, `write` (copying into the files
// and the CRC) on the thread that writes it.
struct UnitTime {
    double decode = 0;
    double write = 0;
    double alone() const { return decode + write; }
    double with_helper() const { return decode > write ? decode : write; }
};
UnitTime unit_time(const UnitSize& unit);

DecodeSchedule schedule_decode(std::span<const UnitSize> units, const ScheduleLimits& limits);

}  // namespace launcher
