#include "job/transfer_rate.h"

#include <gtest/gtest.h>

#include <optional>

namespace launcher {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1024 * 1024;

struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    MonotonicClock handle() {
        return [this] { return now; };
    }
};

// One transfer of 40 MiB, read in order: each row moves the clock, takes in a
// count (unless there is none) and then asks for the status text.
TEST(TransferRate, StatusTextFollowsTheSmoothedRate) {
    constexpr std::uint64_t total = 40 * MiB;
    struct Row {
        const char* what;
        std::chrono::milliseconds at;
        std::optional<std::uint64_t> done;  // nothing: no event, only a repaint
        std::optional<std::uint64_t> total;
        RateShown shown;
        const char* text;
    };
    const auto both = RateShown::RateAndTimeLeft;
    const Row rows[] = {
        {"the first event only sets the start", 0ms, 0, total, both, "0 B / 40.0 MB"},
        {"one span is not settled", 250ms, 1 * MiB, total, both, "1.0 MB / 40.0 MB"},
        {"two spans are not settled", 500ms, 2 * MiB, total, both, "2.0 MB / 40.0 MB"},
        {"three spans, too early", 750ms, 3 * MiB, total, both, "3.0 MB / 40.0 MB"},
        {"settled: 4 MiB/s, 34 MiB left", 1500ms, 6 * MiB, total, both, "6.0 MB / 40.0 MB \u00b7 4.0 MB/s \u00b7 9 s left"},
        {"no total: no time left", 1500ms, std::nullopt, std::nullopt, both, "6.0 MB \u00b7 4.0 MB/s"},
        {"unpacking shows only the time left", 1500ms, std::nullopt, total, RateShown::TimeLeftOnly,
         "6.0 MB / 40.0 MB \u00b7 9 s left"},
        {"a sample 50 ms on is folded into the next span", 1550ms, 6 * MiB + 100 * 1024, total, both,
         "6.1 MB / 40.0 MB \u00b7 4.0 MB/s \u00b7 9 s left"},
        // 2 MiB/s over 500 ms weighs 1 - e^-0.25: 3.56 MiB/s, 33 MiB in 9.3 s.
        {"a slower span pulls the rate down smoothly", 2000ms, 7 * MiB, total, both,
         "7.0 MB / 40.0 MB \u00b7 3.6 MB/s \u00b7 10 s left"},
        {"a frame without an event changes nothing", 2400ms, std::nullopt, total, both,
         "7.0 MB / 40.0 MB \u00b7 3.6 MB/s \u00b7 10 s left"},
        // 1.6 s with no bytes: 3.56 * e^-0.8 = 1.60 MiB/s, 33 MiB in 20.6 s.
        {"a stall decays the rate", 3600ms, std::nullopt, total, both,
         "7.0 MB / 40.0 MB \u00b7 1.6 MB/s \u00b7 21 s left"},
        {"the whole total: nothing left to wait for", 3700ms, total, total, both, "40.0 MB / 40.0 MB \u00b7 12.6 MB/s"},
        {"a count that went back starts afresh", 4000ms, 0, total, both, "0 B / 40.0 MB"},
    };
    FakeClock clock;
    TransferRate rate(clock.handle());
    for (const auto& row : rows) {
        clock.now = std::chrono::steady_clock::time_point{} + row.at;
        if (row.done) rate.add(*row.done);
        EXPECT_EQ(transfer_status_text(rate.last_done(), row.total, rate, row.shown), row.text) << row.what;
    }
}

TEST(TransferRate, TimeLeftAndRateWording) {
    struct Case {
        std::chrono::seconds left;
        const char* text;
    };
    const Case cases[] = {
        {0s, "0 s left"},           {4s, "4 s left"},          {59s, "59 s left"},
        {60s, "1 min left"},        {61s, "2 min left"},       {120s, "2 min left"},
        {3599s, "1 h left"},        {3600s, "1 h left"},       {3601s, "1 h 1 min left"},
        {3900s, "1 h 5 min left"},  {7200s, "2 h left"},       {100h, "100 h left"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_time_left(c.left), c.text) << c.left.count();

    EXPECT_EQ(format_rate(0.0), "0 B/s");
    EXPECT_EQ(format_rate(-5.0), "0 B/s");
    EXPECT_EQ(format_rate(511.6), "512 B/s");
    EXPECT_EQ(format_rate(3.1 * MiB), "3.1 MB/s");
}

// A rate reads in the byte counts' units (of 1024) but takes the next unit
// from 1000 of the smaller one on, as the figure would read after rounding.
TEST(TransferRate, RatesSwitchUnitsAtAThousand) {
    const double KiB = 1024.0;
    const std::pair<double, const char*> cases[] = {
        {999.0, "999 B/s"},
        {999.4, "999 B/s"},
        {999.6, "1.0 KB/s"},  // 1000 B/s once rounded
        {1000.0, "1.0 KB/s"},
        {1023.0, "1.0 KB/s"},
        {1536.0, "1.5 KB/s"},
        {999.9 * KiB, "999.9 KB/s"},
        {999.96 * KiB, "1.0 MB/s"},
        {1011.7 * KiB, "1.0 MB/s"},
        {1023.9 * KiB, "1.0 MB/s"},
        {3.1 * MiB, "3.1 MB/s"},
        {1000.0 * MiB, "1.0 GB/s"},
        {5000.0 * 1024 * MiB, "4.9 TB/s"},
        {2048.0 * 1024 * 1024 * MiB, "2048.0 TB/s"},  // TB is the last unit
    };
    for (const auto& [rate, text] : cases) EXPECT_EQ(format_rate(rate), text) << rate;
    // The byte counts keep their own rule: the unit is chosen before rounding.
    EXPECT_EQ(transfer_status_text(1011 * 1024 + 700, std::nullopt, TransferRate{}), "1011.7 KB");
}

TEST(TransferRate, HopelessEstimatesAreLeftOut) {
    FakeClock clock;
    TransferRate rate(clock.handle());
    // A crawl: 1 byte a second, steadily, for 4 s.
    for (int second = 0; second <= 4; ++second) {
        clock.now = std::chrono::steady_clock::time_point{} + std::chrono::seconds(second);
        rate.add(static_cast<std::uint64_t>(second));
    }
    ASSERT_TRUE(rate.bytes_per_second());
    EXPECT_NEAR(*rate.bytes_per_second(), 1.0, 1e-9);
    EXPECT_EQ(rate.time_left(3600), std::optional<std::chrono::seconds>(3600s));
    // 20 GiB at 1 B/s is centuries: no promise at all.
    EXPECT_EQ(rate.time_left(20ull << 30), std::nullopt);
    EXPECT_EQ(rate.time_left(0), std::nullopt);
}

}  // namespace

}  // namespace launcher
