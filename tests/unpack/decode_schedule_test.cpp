// The unpack's schedule as tables: units sized like the segments of the
// bench's archives (7zz a -mx5 of a 512 MiB tree and of a 1 GiB client),
// machines of a few processor counts, and what the schedule decides: the
// pool's size, which units decode ahead on a helper, the order. Pure, so it
// runs in the Linux build and under Wine alike; the unpack itself on these
// decisions is checked by unpack_test.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unpack/decode_schedule.h"

namespace launcher {
namespace {

constexpr std::uint64_t MIB = 1 << 20;
constexpr std::uint64_t SEGMENT_MEMORY = 36 * MIB;  // a 32 MiB dictionary and the buffers

UnitSize segment(double coded_mib, double packed_mib, double output_mib = 128, std::uint64_t memory = SEGMENT_MEMORY) {
    auto bytes = [](double mib) { return static_cast<std::uint64_t>(mib * MIB); };
    return {bytes(coded_mib), bytes(packed_mib) - bytes(coded_mib), bytes(output_mib), memory};
}

// Forty like segments with 8 MiB dictionaries.
const std::vector<UnitSize> LIKE_SEGMENTS(40, segment(20, 20, 128, 12 * MIB));

// The bench tree: four 128 MiB segments; the third holds code-like data
// (41 MiB of LZMA-coded bytes), the others text and incompressible data
// (mostly stored chunks).
const std::vector<UnitSize> BENCH_TREE = {segment(7.9, 7.9), segment(22.7, 75.3), segment(41.4, 54.0),
                                          segment(12.1, 106.5)};
// The client: six segments (the last with 65 MiB of stored data after it)
// and a BCJ folder of executables, one task.
const std::vector<UnitSize> CLIENT = {
    segment(7.8, 7.8),   segment(7.8, 7.8),   segment(38.4, 55.1), segment(6.3, 116.9),
    segment(45.0, 45.1), segment(11.0, 172.9, 192.8),
    {static_cast<std::uint64_t>(21.2 * MIB), 0, static_cast<std::uint64_t>(191.2 * MIB), SEGMENT_MEMORY}};

std::vector<std::size_t> ascending(std::size_t count) {
    std::vector<std::size_t> indices(count);
    for (std::size_t i = 0; i < count; ++i) indices[i] = i;
    return indices;
}

std::vector<std::size_t> with_helper(const DecodeSchedule& schedule) {
    std::vector<std::size_t> units;
    for (std::size_t i = 0; i < schedule.ahead.size(); ++i) {
        if (schedule.ahead[i]) units.push_back(i);
    }
    return units;
}

TEST(DecodeSchedule, PoolAndHelpersPerMachine) {
    struct Case {
        std::string name;
        std::vector<UnitSize> units;
        ScheduleLimits limits;
        unsigned threads;
        std::vector<std::size_t> ahead;
        std::vector<std::size_t> order;
    };
    const ScheduleLimits any{15, 0, 256, 384 * MIB};
    auto on = [&](unsigned processors, unsigned threads = 0) {
        ScheduleLimits limits = any;
        limits.processors = processors;
        limits.threads = threads;
        return limits;
    };
    const std::vector<Case> cases = {
        // Processors to spare: a thread per unit and a helper for each.
        {"bench tree, 15 processors", BENCH_TREE, on(15), 4, {0, 1, 2, 3}, {2, 1, 3, 0}},
        {"client, 15 processors", CLIENT, on(15), 7, {0, 1, 2, 3, 4, 5, 6}, {4, 2, 6, 5, 3, 0, 1}},
        // Four processors for four units: one thread fewer, so that the
        // longest has its helper; the other three fit on two threads in its
        // time.
        {"bench tree, 4 processors", BENCH_TREE, on(4), 3, {2}, {2, 1, 3, 0}},
        // Three: the others would not fit beside it on one thread.
        {"bench tree, 3 processors", BENCH_TREE, on(3), 3, {}, {2, 1, 3, 0}},
        {"bench tree, 2 processors", BENCH_TREE, on(2), 2, {}, {2, 1, 3, 0}},
        {"bench tree, 1 processor", BENCH_TREE, on(1), 1, {}, {2, 1, 3, 0}},
        // Eight processors, seven units: a thread per unit, and the one
        // processor left is the longest unit's helper.
        {"client, 8 processors", CLIENT, on(8), 7, {4}, {4, 2, 6, 5, 3, 0, 1}},
        // Seven: the two shortest share a thread, the longest has its helper.
        {"client, 7 processors", CLIENT, on(7), 6, {4}, {4, 2, 6, 5, 3, 0, 1}},
        // Many like units: helpers would cost more threads than they save.
        {"40 like segments, 15 processors", LIKE_SEGMENTS, on(15), 15, {}, ascending(40)},
        // What was asked for caps the pool; helpers still come from the spare processors.
        {"bench tree, 2 threads asked", BENCH_TREE, on(15, 2), 2, {0, 1, 2, 3}, {2, 1, 3, 0}},
        {"bench tree, 1 thread asked", BENCH_TREE, on(15, 1), 1, {0, 1, 2, 3}, {2, 1, 3, 0}},
        // More threads than processors when asked for, but then no helpers.
        {"bench tree, 4 threads asked of 2 processors", BENCH_TREE, on(2, 4), 4, {}, {2, 1, 3, 0}},
        // The memory budget caps the pool too (two 36 MiB segments in 100 MiB).
        {"bench tree, memory for two", BENCH_TREE, {15, 0, 256, 100 * MIB}, 2, {0, 1, 2, 3}, {2, 1, 3, 0}},
        {"bench tree, 3 threads at most", BENCH_TREE, {15, 0, 3, 384 * MIB}, 3, {0, 1, 2, 3}, {2, 1, 3, 0}},
        {"one segment", {segment(84.1, 243.6, 512)}, on(15), 1, {0}, {0}},
        {"no units", {}, on(15), 1, {}, {}},
    };
    for (const Case& c : cases) {
        DecodeSchedule schedule = schedule_decode(c.units, c.limits);
        EXPECT_EQ(schedule.threads, c.threads) << c.name;
        EXPECT_EQ(with_helper(schedule), c.ahead) << c.name;
        EXPECT_EQ(schedule.order, c.order) << c.name;
    }
}

// On every machine and for every request: the longest unit starts first,
// the helpers go to the units that start first, and the pool with the
// helpers that can run at once never outnumbers the processors.
TEST(DecodeSchedule, NeverMoreThreadsThanProcessors) {
    const std::vector<std::vector<UnitSize>> archives = {BENCH_TREE, CLIENT, LIKE_SEGMENTS,
                                                         {segment(84.1, 243.6, 512)}};
    for (std::size_t a = 0; a < archives.size(); ++a) {
        const auto& units = archives[a];
        for (unsigned processors = 1; processors <= 20; ++processors) {
            for (unsigned asked : {0u, 1u, 3u, 8u}) {
                DecodeSchedule schedule = schedule_decode(units, {processors, asked, 256, 384 * MIB});
                std::string where = "archive " + std::to_string(a) + ", " + std::to_string(processors) +
                                    " processors, " + std::to_string(asked) + " asked";
                ASSERT_EQ(schedule.order.size(), units.size()) << where;
                ASSERT_EQ(schedule.ahead.size(), units.size()) << where;
                EXPECT_GE(schedule.threads, 1u) << where;
                EXPECT_LE(schedule.threads, std::max<std::size_t>(1, units.size())) << where;
                // More threads than processors only when asked for.
                EXPECT_LE(schedule.threads, asked != 0 ? asked : processors) << where;
                for (std::size_t k = 1; k < schedule.order.size(); ++k) {
                    EXPECT_GE(unit_time(units[schedule.order[k - 1]]).alone(),
                              unit_time(units[schedule.order[k]]).alone())
                        << where;
                }
                std::size_t helpers = std::ranges::count(schedule.ahead, true);
                for (std::size_t k = 0; k < schedule.order.size(); ++k) {
                    // The helpers belong to a prefix of the order (or to every unit).
                    if (helpers != units.size()) {
                        EXPECT_EQ(schedule.ahead[schedule.order[k]], k < helpers) << where;
                    }
                }
                std::size_t at_once = std::min<std::size_t>(helpers, schedule.threads);
                if (at_once > 0) {
                    EXPECT_LE(schedule.threads + at_once, processors) << where;
                }
            }
        }
    }
}

}  // namespace
}  // namespace launcher
