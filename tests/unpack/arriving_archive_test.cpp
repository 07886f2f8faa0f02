// The arriving archive's waits: a read of bytes that are not there yet
// waits, and each way its wait can end (the bytes, the end of the body, the
// download's failure, a cancel of the job, the stop of the reader's part of
// it) ends it at once, with that outcome.
#include "unpack/arriving_archive.h"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace launcher {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a woken wait may take to return on a busy machine.
constexpr auto PROMPTLY = 2s;
constexpr std::uint64_t SIZE = 1000;

struct Case {
    const char* name;
    // What the download or the job does while the read waits for bytes
    // 100-199.
    std::function<void(ArrivingArchive&, const JobControl& job, const JobControl& reader)> end_the_wait;
    std::string outcome;  // "read" or the error chain
    ErrorKind kind = ErrorKind::Other;
};

const Case CASES[] = {
    {"the bytes are written", [](ArrivingArchive& a, auto&, auto&) { a.written(0, 200); }, "read"},
    {"the body is whole", [](ArrivingArchive& a, auto&, auto&) { a.complete(); }, "read"},
    {"the download fails", [](ArrivingArchive& a, auto&, auto&) { a.fail(Error("connection dropped")); },
     "connection dropped"},
    {"another version arrives", [](ArrivingArchive& a, auto&, auto&) { a.restart(); },
     "the archive on the server changed while it was downloaded"},
    {"the job is cancelled", [](ArrivingArchive&, const JobControl& job, auto&) { job.cancel(); }, "cancelled",
     ErrorKind::Cancelled},
    {"the reader's part stops alone", [](ArrivingArchive&, auto&, const JobControl& reader) { reader.cancel(); },
     "the unpack no longer waits for the download"},
};

std::string outcome_of(const Result<std::size_t>& read) { return read ? "read" : read.error().chain(); }

TEST(ArrivingArchive, EachEndOfAWaitForBytesEndsItAtOnce) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "client.7z";
        write_file(path, std::string(SIZE, 'x'));
        const JobControl job;
        const JobControl reader = job.part();
        ArrivingArchive archive(path, SIZE, job);
        archive.written(0, 100);
        auto source = archive.source(reader);
        auto read = std::async(std::launch::async, [&] {
            std::uint8_t bytes[100];
            auto got = source->read_at(100, bytes);
            return std::pair(got, Clock::now());
        });
        // The read waits: nothing of its bytes is there. (A wait that only
        // begins after what ends it below ends just the same.)
        ASSERT_EQ(read.wait_for(200ms), std::future_status::timeout);

        const auto ended_at = Clock::now();
        c.end_the_wait(archive, job, reader);
        if (read.wait_until(ended_at + PROMPTLY) != std::future_status::ready) {
            job.cancel();  // lets the future end before the test fails
            FAIL() << "the read still waits";
        }
        auto [got, returned_at] = read.get();
        EXPECT_EQ(outcome_of(got), c.outcome);
        if (!got) {
            EXPECT_EQ(got.error().kind(), c.kind);
        }
        EXPECT_LT(returned_at - ended_at, PROMPTLY);
        // The reader's own stop is no cancel of the job.
        EXPECT_EQ(job.cancelled(), c.kind == ErrorKind::Cancelled);
    }
}

// A wait for the job itself (the unpack's reads, its header) ends with the
// job's cancel alone, however many wait.
TEST(ArrivingArchive, ACancelEndsEveryWaitForTheJobAtOnce) {
    const JobControl job;
    ArrivingArchive archive("never-written.7z", SIZE, job);
    std::vector<std::future<Result<>>> waits;
    for (std::uint64_t begin = 0; begin < SIZE; begin += 100) {
        waits.push_back(
            std::async(std::launch::async, [&archive, begin] { return archive.wait_for(begin, begin + 100); }));
    }
    // Should the test end early, the waits end before their futures.
    struct CancelAtExit {
        JobControl job;
        ~CancelAtExit() { job.cancel(); }
    } guard{job};
    std::this_thread::sleep_for(200ms);
    for (auto& wait : waits) ASSERT_EQ(wait.wait_for(0s), std::future_status::timeout);

    const auto cancelled_at = Clock::now();
    job.cancel();
    for (auto& wait : waits) {
        ASSERT_EQ(wait.wait_until(cancelled_at + PROMPTLY), std::future_status::ready);
        auto result = wait.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().chain(), "cancelled");
    }
}

}  // namespace

}  // namespace launcher
