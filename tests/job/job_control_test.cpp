// The job's control: a cancel ends every wait on a JobCondition at once,
// whatever the wait was for, and reaches the parts of the job; a part
// stopped alone leaves the job running.
#include "job/job_control.h"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace launcher {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far past any wait the tests allow: a wait that ends did not time out.
constexpr auto FOREVER = 1h;
// How long a woken wait may take to return on a busy machine.
constexpr auto PROMPTLY = 2s;

// Something that waits on a condition nobody notifies, for a control.
struct Waiter {
    const char* name;
    std::function<Result<>(const JobControl&)> wait;
};

Result<> wait_on_condition(const JobControl& control) {
    Mutex mutex;
    JobCondition condition;
    MutexLock lock(mutex);
    while (!control.cancelled()) condition.wait(lock, control);
    return control.check();
}

Result<> wait_with_deadline(const JobControl& control) {
    Mutex mutex;
    JobCondition condition;
    MutexLock lock(mutex);
    const auto deadline = Clock::now() + FOREVER;
    while (!control.cancelled() && Clock::now() < deadline) condition.wait_until(lock, control, deadline);
    return control.check();
}

const Waiter WAITERS[] = {
    {"a wait on a condition", wait_on_condition},
    {"a wait with a deadline", wait_with_deadline},
    {"a pause", [](const JobControl& control) { return control.pause(FOREVER); }},
};

// Cancels the job when a test ends early, so that no waiter is left to
// block the end of its future.
struct CancelAtExit {
    JobControl job;
    ~CancelAtExit() { job.cancel(); }
};

// Lets the waiters begin their waits; they would end as well when the
// cancel came before.
void let_them_wait() { std::this_thread::sleep_for(200ms); }

// Starts each waiter on threads of its own, for the job or a part of it.
std::vector<std::future<Result<>>> start_waiting(const std::vector<JobControl>& controls) {
    std::vector<std::future<Result<>>> waits;
    for (const JobControl& control : controls) {
        for (const Waiter& waiter : WAITERS) {
            waits.push_back(std::async(std::launch::async, waiter.wait, control));
        }
    }
    return waits;
}

TEST(JobControl, ACancelEndsEveryWaitAtOnce) {
    JobControl job;
    const JobControl part = job.part();
    const JobControl part_of_part = part.part();
    auto waits = start_waiting({job, job, part, part_of_part});
    const CancelAtExit guard{job};
    let_them_wait();
    // None of them has ended on its own.
    for (auto& wait : waits) ASSERT_EQ(wait.wait_for(0s), std::future_status::timeout);

    const auto cancelled_at = Clock::now();
    job.cancel();
    for (std::size_t i = 0; i < waits.size(); ++i) {
        SCOPED_TRACE(WAITERS[i % std::size(WAITERS)].name);
        ASSERT_EQ(waits[i].wait_until(cancelled_at + PROMPTLY), std::future_status::ready);
        auto result = waits[i].get();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is(ErrorKind::Cancelled));
        EXPECT_EQ(result.error().chain(), "cancelled");
    }
    EXPECT_TRUE(part.cancelled());
    EXPECT_TRUE(part_of_part.cancelled());
}

TEST(JobControl, APartStoppedAloneLeavesTheJobAndItsOtherPartsRunning) {
    JobControl job;
    const JobControl stopped = job.part();
    const JobControl other = job.part();
    auto stopped_waits = start_waiting({stopped});
    auto other_waits = start_waiting({job, other});
    const CancelAtExit guard{job};
    let_them_wait();
    for (auto& wait : stopped_waits) ASSERT_EQ(wait.wait_for(0s), std::future_status::timeout);

    const auto cancelled_at = Clock::now();
    stopped.cancel();
    for (auto& wait : stopped_waits) {
        ASSERT_EQ(wait.wait_until(cancelled_at + PROMPTLY), std::future_status::ready);
        EXPECT_FALSE(wait.get());
    }
    EXPECT_FALSE(job.cancelled());
    EXPECT_FALSE(other.cancelled());
    let_them_wait();
    for (auto& wait : other_waits) EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout);

    job.cancel();
    for (auto& wait : other_waits) EXPECT_FALSE(wait.get());
}

TEST(JobControl, APartOfACancelledJobStartsCancelled) {
    JobControl job;
    job.cancel();
    const JobControl part = job.part();
    EXPECT_TRUE(part.cancelled());
    EXPECT_NE(part, job);
    // Its waits end at once, without a cancel of their own.
    for (const Waiter& waiter : WAITERS) {
        SCOPED_TRACE(waiter.name);
        const auto began = Clock::now();
        EXPECT_FALSE(waiter.wait(part));
        EXPECT_LT(Clock::now() - began, PROMPTLY);
    }
}

TEST(JobControl, APauseNotCancelledLastsItsTime) {
    const JobControl job;
    const auto began = Clock::now();
    EXPECT_TRUE(job.pause(150ms));
    EXPECT_GE(Clock::now() - began, 150ms);
    EXPECT_FALSE(job.cancelled());
}

// A pause holds every step that waits for it, of the job and its parts,
// until the resume; a cancel ends the hold with the cancelled error.
TEST(JobControl, APauseHoldsTheWaitersUntilResumeOrCancel) {
    struct Case {
        const char* name;
        bool cancel;  // ended by a cancel rather than a resume
    };
    for (const Case c : {Case{"resumed", false}, Case{"cancelled", true}}) {
        SCOPED_TRACE(c.name);
        const JobControl job;
        const JobControl part = job.part();
        EXPECT_TRUE(part.wait_while_paused()) << "a running job does not wait";
        EXPECT_FALSE(job.holding());
        job.pause_job();
        EXPECT_TRUE(part.paused()) << "a part is paused with its whole";
        auto waiter = std::async(std::launch::async, [&] { return part.wait_while_paused(); });
        ASSERT_TRUE(job.wait_until_holding(30s));
        EXPECT_TRUE(job.holding());
        EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout) << "held while paused";
        const auto ended = Clock::now();
        if (c.cancel) job.cancel();
        else job.resume();
        ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
        EXPECT_LT(Clock::now() - ended, PROMPTLY);
        const Result<> result = waiter.get();
        EXPECT_EQ(static_cast<bool>(result), !c.cancel);
        if (!result) {
            EXPECT_TRUE(result.error().is(ErrorKind::Cancelled));
        }
        EXPECT_FALSE(job.holding());
    }
}

// A wait to try again ends early at "Retry now", lasts while the job is
// paused, and otherwise lasts its time.
TEST(JobControl, RetryNowEndsAWaitToRetryAndAPauseLengthensIt) {
    const JobControl job;
    std::uint64_t seen = job.retry_requests();
    const auto began = Clock::now();
    auto quiet = job.wait_to_retry(50ms, seen);
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(*quiet);
    EXPECT_GE(Clock::now() - began, 50ms);

    auto nudged = std::async(std::launch::async, [&] { return job.wait_to_retry(std::chrono::hours(1), seen); });
    job.retry_now();
    ASSERT_EQ(nudged.wait_for(30s), std::future_status::ready);
    auto got = nudged.get();
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got);
    EXPECT_EQ(seen, job.retry_requests());

    job.pause_job();
    auto paused = std::async(std::launch::async, [&] { return job.wait_to_retry(1ms, seen); });
    EXPECT_EQ(paused.wait_for(100ms), std::future_status::timeout) << "paused past its time";
    job.resume();
    ASSERT_EQ(paused.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(paused.get());
}

// The waiter's own state changed under its mutex and notified is never
// missed, however the change and the wait fall: many rounds of a hand-over
// back and forth, each of which would hang on a lost notify.
TEST(JobCondition, ANotifyAfterAChangeUnderTheMutexIsNeverMissed) {
    const JobControl job;
    Mutex mutex;
    JobCondition changed;
    int turn = 0;  // guarded by mutex: even for the main thread, odd for the other
    constexpr int ROUNDS = 20000;
    auto play = [&](int parity) {
        for (int round = 0; round < ROUNDS; ++round) {
            MutexLock lock(mutex);
            while (turn % 2 != parity) changed.wait(lock, job);
            ++turn;
            lock.unlock();
            changed.notify_all();
        }
    };
    auto other = std::async(std::launch::async, play, 1);
    play(0);
    ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(turn, 2 * ROUNDS);
}

}  // namespace

}  // namespace launcher
