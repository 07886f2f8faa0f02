// The segment watch over an archive whose packed bytes never come: a task
// waiting for its segment's place ends at once on the job's cancel, and the
// watch ends its own scan at once when it is dropped, the job going on.
#include "unpack/segment_watch.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "sevenz/archive.h"
#include "support/installer_support.h"

namespace launcher {

namespace {

using namespace installer_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a woken wait may take to return on a busy machine.
constexpr auto PROMPTLY = 2s;

class SegmentWatchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir;
        // 7-Zip on 4 threads with a 256 KiB dictionary restarts every 1 MiB
        // of output: a folder planned in several segments.
        std::string text;
        for (int i = 0; text.size() < 3 * MiB; ++i) {
            text += "segment dictionary restart " + std::to_string(i * 31) + "\n";
        }
        write_tree(*root_ / "client", {{"data/text.txt", text}});
        make_7z(*root_ / "client", *root_ / "client.7z", "-mx5 -md=256k -mmt=4");
        auto source = sevenz::FileSource::open(*root_ / "client.7z");
        ASSERT_TRUE(source);
        auto header = sevenz::read_header(**source);
        ASSERT_TRUE(header) << header.error().chain();
        header_ = new sevenz::Header(std::move(*header));
        size_ = (*source)->size();
    }
    static void TearDownTestSuite() {
        delete header_;
        delete root_;
    }

    static TempDir* root_;
    static sevenz::Header* header_;
    static std::uint64_t size_;
    TempDir dir_;
};
TempDir* SegmentWatchTest::root_ = nullptr;
sevenz::Header* SegmentWatchTest::header_ = nullptr;
std::uint64_t SegmentWatchTest::size_ = 0;

TEST_F(SegmentWatchTest, ACancelEndsTheWaitForASegmentThatNeverArrives) {
    const std::vector<sevenz::FolderSegment> planned = planned_segments(*header_, 0);
    ASSERT_GE(planned.size(), 3u);
    const JobControl job;
    ArrivingArchive archive(dir_ / "client.7z", size_, job);  // not one byte written
    auto watch = SegmentWatch::start(*header_, archive, job);
    ASSERT_TRUE(watch) << watch.error().chain();
    auto located = std::async(std::launch::async, [&] { return (*watch)->locate(0, planned[1]); });
    ASSERT_EQ(located.wait_for(200ms), std::future_status::timeout);

    const auto cancelled_at = Clock::now();
    job.cancel();
    ASSERT_EQ(located.wait_until(cancelled_at + PROMPTLY), std::future_status::ready);
    auto result = located.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(ErrorKind::Cancelled));
    // The scan, waiting for the same bytes, ends with it.
    watch->reset();
    EXPECT_LT(Clock::now() - cancelled_at, PROMPTLY);
}

TEST_F(SegmentWatchTest, ADroppedWatchEndsItsScanAtOnceAndTheJobGoesOn) {
    const JobControl job;
    ArrivingArchive archive(dir_ / "client.7z", size_, job);
    auto watch = SegmentWatch::start(*header_, archive, job);
    ASSERT_TRUE(watch) << watch.error().chain();
    // The scan waits for the folder's first packed bytes.
    std::this_thread::sleep_for(200ms);

    const auto dropped_at = Clock::now();
    watch->reset();
    EXPECT_LT(Clock::now() - dropped_at, PROMPTLY);
    EXPECT_FALSE(job.cancelled());
    // The archive still serves the job's own reads.
    archive.complete();
    EXPECT_TRUE(archive.wait_for(0, size_));
}

}  // namespace

}  // namespace launcher
