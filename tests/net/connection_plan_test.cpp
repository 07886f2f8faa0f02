// The plan of connections, fed the byte counts of a made-up line: each
// connection brings at most `per_connection` bytes a second and all of them
// together at most `line`. The plan's clock is the one it is handed, so the
// same run decides the same anywhere.

#include <algorithm>

#include <gtest/gtest.h>

#include "net/connection_plan.h"

namespace launcher {

namespace {

using namespace std::chrono_literals;

struct Line {
    double per_connection;  // bytes a second
    double line;
};

struct Outcome {
    unsigned settled_at;
    unsigned most;
};

// 20 s of a download in steps of 50 ms, the connections the plan wants
// bringing what the line lets through.
Outcome run(ConnectionPlan& plan, Line line) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    double bytes = 0;
    plan.start(now, 0);
    unsigned most = 1;
    for (int step = 0; step < 400; ++step) {
        now += 50ms;
        bytes += std::min(plan.wanted() * line.per_connection, line.line) * 0.05;
        most = std::max(most, plan.observe(now, static_cast<std::uint64_t>(bytes)));
    }
    return {plan.wanted(), most};
}

constexpr double MB = 1024.0 * 1024.0;

TEST(ConnectionPlan, GrowsWhileEachConnectionClearlyHelpsAndGivesBackTheOneThatDoesNot) {
    struct Case {
        const char* name;
        Line line;
        unsigned cap;
        Outcome expected;
    };
    const Case cases[] = {
        {"8 MB/s a connection on a 100 MB/s line: all four", {8 * MB, 100 * MB}, 4, {4, 4}},
        {"one connection fills the line: a second for one step, then one", {100 * MB, 100 * MB}, 4, {1, 2}},
        {"a second doubles the rate, four add little more: two", {8 * MB, 18 * MB}, 4, {2, 4}},
        {"a second doubles the rate, four add a quarter: four", {8 * MB, 20 * MB}, 4, {4, 4}},
        {"a second adds half, a third nothing: two", {8 * MB, 12 * MB}, 4, {2, 3}},
        {"capped at one", {8 * MB, 100 * MB}, 1, {1, 1}},
        {"capped at two", {8 * MB, 100 * MB}, 2, {2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionPlan plan(c.cap);
        const Outcome got = run(plan, c.line);
        EXPECT_EQ(got.settled_at, c.expected.settled_at);
        EXPECT_EQ(got.most, c.expected.most);
        EXPECT_TRUE(plan.settled());
    }
}

TEST(ConnectionPlan, AHeldUpStepIsMeasuredAgainAndAFailureEndsTheGrowth) {
    ConnectionPlan plan;
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    plan.start(start, 0);
    // Almost two steps' time in which nothing came, because the unpack held
    // the download: told so, the plan judges the step from then on only.
    const auto held_until = start + 1900ms;
    plan.disturbed(held_until, 0);
    std::uint64_t bytes = 0;
    auto now = held_until;
    while (plan.observe(now, bytes) == 1) {
        ASSERT_LT(now - held_until, 2s) << "a second is tried after a step of its own";
        now += 50ms;
        bytes += 400'000;  // 8 MB/s
    }
    EXPECT_GE(now - held_until, ConnectionPlan::JUDGE_AFTER);
    EXPECT_EQ(plan.wanted(), 2u);
    plan.lost_one();
    EXPECT_EQ(plan.wanted(), 1u);
    EXPECT_TRUE(plan.settled());
    EXPECT_EQ(plan.observe(now + 5s, bytes + 90'000'000), 1u) << "no more tries after a failure";
}

TEST(ConnectionPlan, PartsLastAboutFiveSecondsOfOneConnectionAndLeaveNoTinyRest) {
    ConnectionPlan plan;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    plan.start(now, 0);
    constexpr std::uint64_t MIB = 1024 * 1024;
    EXPECT_EQ(plan.part_size(1000 * MIB, 1), ConnectionPlan::MIN_PART) << "before any rate is known";
    EXPECT_EQ(plan.part_size(20 * MIB, 1), 20 * MIB) << "a rest under two parts goes whole";
    // 8 MiB/s measured.
    for (int i = 1; i <= 12; ++i) (void)plan.observe(now + i * 125ms, static_cast<std::uint64_t>(i) * MIB);
    EXPECT_EQ(plan.part_size(1000 * MIB, 1), 40 * MIB);
    EXPECT_EQ(plan.part_size(60 * MIB, 3), 20 * MIB) << "the rest shared out among the connections";
    EXPECT_EQ(plan.part_size(60 * MIB, 3, 30 * MIB), 30 * MIB) << "with what the others still bring";
    EXPECT_EQ(plan.part_size(40 * MIB, 4), 10 * MIB);
    EXPECT_EQ(plan.part_size(12 * MIB, 4), ConnectionPlan::TAIL_PART) << "never below the least part";
    EXPECT_EQ(plan.part_size(6 * MIB, 4), 6 * MIB) << "nor a smaller rest after it";
}

}  // namespace

}  // namespace launcher
