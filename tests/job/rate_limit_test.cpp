#include "job/rate_limit.h"

#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace launcher {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ParseRate, TakesCurlsSuffixesOf1024) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> rate;
    };
    const Case cases[] = {
        {"500K", 500 * 1024},
        {"500k", 500 * 1024},
        {"5M", 5 * 1024 * 1024},
        {"1g", 1024ull * 1024 * 1024},
        {"123456", 123456},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"K", std::nullopt},
        {"5MB", std::nullopt},
        {"-5M", std::nullopt},
        {"1.5M", std::nullopt},
        {" 5M", std::nullopt},
        {"1025G", std::nullopt},  // past 1 TiB a second
        {"99999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_rate(c.text), c.rate);
    }
}

// Several connections drawing from one limit get no more than it together:
// four threads taking 64 KiB pieces of 2 MiB at 4 MiB/s need at least half a
// second, less the burst (a lower bound only, which no load can break).
TEST(RateLimit, AllConnectionsTogetherKeepToTheLimit) {
    RateLimit limit(4 * 1024 * 1024);
    const JobControl job;
    const auto began = Clock::now();
    std::vector<std::future<bool>> connections;
    for (int i = 0; i < 4; ++i) {
        connections.push_back(std::async(std::launch::async, [&] {
            for (int piece = 0; piece < 8; ++piece) {
                if (!limit.take(64 * 1024, job)) return false;
            }
            return true;
        }));
    }
    for (auto& connection : connections) EXPECT_TRUE(connection.get());
    EXPECT_GE(Clock::now() - began, 500ms - RateLimit::BURST);
}

// Lifted, or cancelled, a wait under way ends within a step or two; without a
// limit nothing waits.
TEST(RateLimit, AWaitEndsWhenTheLimitIsLiftedOrTheJobCancelled) {
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "lifted");
        RateLimit limit(1024);
        const JobControl job;
        // An hour's worth of bytes at 1 KiB/s.
        auto taking = std::async(std::launch::async, [&] { return limit.take(3600 * 1024, job); });
        EXPECT_EQ(taking.wait_for(200ms), std::future_status::timeout);
        if (cancel) job.cancel();
        else limit.set(0);
        ASSERT_EQ(taking.wait_for(30s), std::future_status::ready);
        const Result<> taken = taking.get();
        EXPECT_EQ(static_cast<bool>(taken), !cancel);
    }
    RateLimit none;
    EXPECT_TRUE(none.take(std::uint64_t{1} << 40, JobControl{}));
}

}  // namespace

}  // namespace launcher
