// The estimate behind the schedule. Measured with 7-Zip's assembler loop on
// one core: decoding takes about 45 ns per LZMA-coded byte, 1.5 ns per
// stored byte (read from the archive and copied twice), 0.3 ns per byte of
// output (the copies of matches), and a filter such as BCJ about 1 ns more
// per byte; writing a byte into its file and its CRC takes about 1 ns. Only
// the ratios matter, so times are counted in LZMA-coded bytes.
//
// Candidate pools are compared by list scheduling (each unit, in order, to
// the thread that frees first), which is what the pool does.
#include "unpack/decode_schedule.h"

#include <algorithm>
#include <functional>
#include <queue>

namespace launcher {

namespace {

// How many bytes cost as much as one LZMA-coded byte to decode: stored ones,
// and output ones (matches, and the filters of folders that have them).
constexpr double STORED_PER_CODED = 32;
constexpr double OUTPUT_PER_CODED = 96;
// How many bytes cost as much to write as one LZMA-coded byte to decode.
constexpr double WRITTEN_PER_CODED = 48;
// How many smaller pools are weighed against the largest one.
constexpr unsigned SMALLER_POOLS = 16;
// A smaller pool must be estimated this much sooner to be chosen: the
// estimate is rough, and a larger pool copes better with a wrong one.
constexpr double CLEAR_GAIN = 0.02;

// The helpers a pool of `threads` may have without the two outnumbering the
// processors: every unit gets one when at most `threads` of them can run at
// once; otherwise the longest units, which start first, take the spare ones.
std::size_t helpers_for(unsigned threads, unsigned processors, std::size_t units) {
    unsigned spare = processors > threads ? processors - threads : 0;
    return spare >= threads ? units : std::min<std::size_t>(spare, units);
}

double list_schedule(std::span<const UnitTime> times, const std::vector<std::size_t>& order, unsigned threads,
                     std::size_t helpers) {
    std::priority_queue<double, std::vector<double>, std::greater<>> free_at;
    for (unsigned t = 0; t < threads; ++t) free_at.push(0);
    double end = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const UnitTime& time = times[order[k]];
        double start = free_at.top();
        free_at.pop();
        double finish = start + (k < helpers ? time.with_helper() : time.alone());
        end = std::max(end, finish);
        free_at.push(finish);
    }
    return end;
}

}  // namespace

UnitTime unit_time(const UnitSize& unit) {
    double output = static_cast<double>(unit.output);
    return {static_cast<double>(unit.coded) + static_cast<double>(unit.stored) / STORED_PER_CODED +
                output / OUTPUT_PER_CODED,
            output / WRITTEN_PER_CODED};
}

DecodeSchedule schedule_decode(std::span<const UnitSize> units, const ScheduleLimits& limits) {
    DecodeSchedule schedule;
    const unsigned processors = std::max(1u, limits.processors);
    std::vector<UnitTime> times;
    times.reserve(units.size());
    for (const UnitSize& unit : units) times.push_back(unit_time(unit));

    // Longest first, the archive's order among equals.
    schedule.order.resize(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) schedule.order[i] = i;
    std::stable_sort(schedule.order.begin(), schedule.order.end(),
                     [&](std::size_t a, std::size_t b) { return times[a].alone() > times[b].alone(); });

    // The largest pool the request, the units and the memory allow.
    std::uint64_t wanted = limits.threads != 0 ? limits.threads : processors;
    wanted = std::min<std::uint64_t>({wanted, std::max(1u, limits.max_threads), std::max<std::size_t>(1, units.size())});
    std::uint64_t largest = 1;
    for (const UnitSize& unit : units) largest = std::max(largest, unit.memory);
    wanted = std::min(wanted, std::max<std::uint64_t>(1, limits.memory_budget / largest));
    const auto most = static_cast<unsigned>(wanted);

    // Of that pool and a few smaller ones, the one estimated to end first.
    unsigned best_threads = most;
    double best = list_schedule(times, schedule.order, most, helpers_for(most, processors, units.size()));
    for (unsigned threads = most - 1; threads >= 1 && most - threads <= SMALLER_POOLS; --threads) {
        // Once every unit has its helper, fewer threads only take longer.
        if (helpers_for(threads + 1, processors, units.size()) == units.size()) break;
        double estimate = list_schedule(times, schedule.order, threads, helpers_for(threads, processors, units.size()));
        if (estimate < best * (1 - CLEAR_GAIN)) {
            best = estimate;
            best_threads = threads;
        }
    }
    schedule.threads = best_threads;
    schedule.estimate = best;
    schedule.ahead.assign(units.size(), false);
    std::size_t helpers = helpers_for(best_threads, processors, units.size());
    for (std::size_t k = 0; k < helpers; ++k) schedule.ahead[schedule.order[k]] = true;
    return schedule;
}

}  // namespace launcher
