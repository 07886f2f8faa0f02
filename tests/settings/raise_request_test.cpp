// A second start asks the running launcher to bring its window forward: the
// request file, its answer, and the box's fallback when no one answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "settings/raise_request.h"
#include "support/temp_dir.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RaiseRequest, ARunningLauncherTakesTheRequestAndHearsItOnce) {
    TempDir folder;
    std::atomic<int> wakes{0};
    RaiseWatch watch(folder.path(), [&] { wakes.fetch_add(1); });
    EXPECT_FALSE(watch.requested());
    EXPECT_TRUE(request_raise(folder.path()));
    EXPECT_FALSE(fs::exists(folder / RAISE_REQUEST_NAME));
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_TRUE(watch.requested());
    EXPECT_FALSE(watch.requested()) << "heard once";
    EXPECT_TRUE(request_raise(folder.path()));
    EXPECT_TRUE(watch.requested());
}

TEST(RaiseRequest, NoOneAnsweringTakesTheRequestBack) {
    TempDir folder;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(request_raise(folder.path(), 300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_FALSE(fs::exists(folder / RAISE_REQUEST_NAME)) << "a request no one took is taken back";
    // A watch started later finds nothing to answer.
    RaiseWatch watch(folder.path(), {});
    std::this_thread::sleep_for(2 * RAISE_LOOK_INTERVAL);
    EXPECT_FALSE(watch.requested());
}

TEST(RaiseRequest, AFolderThatCannotHoldTheRequestIsNoAnswer) {
    TempDir folder;
    EXPECT_FALSE(request_raise(folder / "not/there", 100ms));
}

}  // namespace

}  // namespace launcher
