// The swap with real processes: swap_child stands in for the launcher, its
// copies marked "old" and "new". Killed in the middle of the new one's
// download, after every step of the swap, and with a new launcher that ends
// before it confirms, the folder is launchable
// afterwards: the next start of whichever copy is there leaves the old or
// the new launcher at the launcher's name, a new one that never confirmed
// is put back and remembered as refused, and nothing of the swap is left.
// Also: the swap's time after the download, logged as a figure.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "net/resume_record.h"
#include "self_update/keys.h"
#include "self_update/release_memory.h"
#include "self_update/swap.h"
#include "support/installer_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using installer_test::quote;

std::string read_bytes(const fs::path& file) {
    std::string output;
    EXPECT_TRUE(installer_test::run("cat " + quote(file), &output));
    return output;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class SwapTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string child = read_bytes(SWAP_CHILD);
        old_ = child + "\nold";
        new_ = child + "\nnew";
        installer_test::write_tree(dir_.path(), {{"folder/launcher", old_}, {"folder/launcher.update", new_}});
        fs::permissions(launcher(), fs::perms::owner_all);
        fs::permissions(files().update, fs::perms::owner_all);
    }
    fs::path launcher() const { return dir_ / "folder" / "launcher"; }
    SwapFiles files() const { return swap_files_of(launcher()); }
    fs::path memory() const { return dir_ / "config" / "launcher-release.json"; }

    // Starts `program` as the player would (waiting for it), with the swap's
    // environment when `entry` is set.
    void start(const fs::path& program, const std::string& environment) {
        std::string output;
        (void)installer_test::run(fmt::format("env SWAP_MEMORY={} {} {}", quote(memory()), environment, quote(program)),
                                  &output);
    }
    std::string swap_environment(const std::string& stop) const {
        const std::string sha256 = to_hex(sha256_of(bytes_of(new_)));
        return fmt::format("SWAP_ENTRY='9.0.0 {} {}' SWAP_STOP_AFTER={}", new_.size(), sha256, stop);
    }
    // Waits (at most half a minute) until the journal holds `lines` lines.
    std::vector<std::string> journal(std::size_t lines) const {
        std::vector<std::string> read;
        for (int i = 0; i < 300; ++i) {
            read.clear();
            std::ifstream in(dir_ / "folder" / "journal");
            for (std::string line; std::getline(in, line);) read.push_back(line);
            if (read.size() >= lines) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return read;
    }
    std::vector<std::string> folder() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(dir_ / "folder")) names.push_back(item.path().filename());
        std::ranges::sort(names);
        return names;
    }
    bool refused_new() const {
        const auto refused = load_release_memory(memory()).refused;
        return std::ranges::find(refused, sha256_of(bytes_of(new_))) != refused.end();
    }

    TempDir dir_;
    std::string old_;
    std::string new_;
};

TEST_F(SwapTest, KilledAtEveryStepTheNextStartLeavesALaunchableLauncher) {
    struct Case {
        const char* stop;                // where the swapping launcher is killed
        const char* extra;               // more of its environment
        std::size_t lines_after_swap;    // journal lines once the swap's processes ended
        const char* launcher_after;      // "old" or "new" at the launcher's name after the next start
        bool refused;                    // the new one is remembered as refused
        std::vector<std::string> left;   // the folder after the next start
    };
    const Case cases[] = {
        {"note", "", 1, "old", false, {"journal", "launcher", "launcher.update"}},
        {"aside", "", 1, "old", false, {"journal", "launcher", "launcher.update"}},
        {"moved", "", 1, "old", true, {"journal", "launcher"}},
        // The new one confirms, then is started once more.
        {"started", "", 2, "new", false, {"journal", "launcher"}},
        // A new launcher that ends at once, without confirming.
        {"none", "SWAP_NO_CONFIRM=1", 2, "old", true, {"journal", "launcher"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop);
        fs::remove_all(dir_ / "folder");
        fs::remove(memory());
        SetUp();
        start(launcher(), swap_environment(c.stop) + " " + c.extra);
        ASSERT_EQ(journal(c.lines_after_swap).size(), c.lines_after_swap);
        // The player's next start: the launcher's name, or the copy beside
        // it when the kill came between the two renames.
        const fs::path next = fs::exists(launcher()) ? launcher() : files().old;
        start(next, "");
        const std::size_t after_next = c.lines_after_swap + 1 + (c.refused && c.lines_after_swap == 2 ? 1 : 0) +
                                       (c.refused && c.lines_after_swap == 1 ? 1 : 0);
        journal(after_next);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(read_bytes(launcher()).substr(read_bytes(launcher()).size() - 3), c.launcher_after);
        EXPECT_EQ(refused_new(), c.refused);
        EXPECT_FALSE(fs::exists(files().note));
        // Launchable: it starts, as the launcher, and leaves nothing behind.
        start(launcher(), "");
        const auto lines = journal(after_next + 1);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), fmt::format("launcher normal {}", c.launcher_after));
        EXPECT_EQ(folder(), c.left);
    }
}

// The launcher killed while the new one downloads: the old one still
// starts, and the next check continues the download where it got to.
TEST_F(SwapTest, KilledMidDownloadTheOldLauncherStartsAndTheDownloadContinues) {
    installer_test::ScriptedServer server;
    TempDir keys;
    const self_update_test::TestKey key = self_update_test::make_test_key(keys.path(), "operator");
    fs::remove(files().update);
    fs::create_directories(server.www());
    Release release;
    release.platforms.emplace(std::string(LINUX_PLATFORM),
                              ReleaseEntry{*LauncherVersion::parse("9.0.0"),
                                           server.url("/file/ranges,etag,hold=3000000/launcher-new"), new_.size(),
                                           sha256_of(bytes_of(new_))});
    installer_test::write_tree(server.www(), {{"launcher-new", new_}, {"release.txt", signed_release_file(release, key.signer)}});
    const std::vector<std::string> download = {
        "/usr/bin/env", "SWAP_MEMORY=" + memory().string(), "SWAP_RELEASE_URL=" + server.url("/file/ranges,etag/release.txt"),
        "SWAP_KEY=" + to_hex(key.signer.public_key), "SWAP_CA=" + installer_test::test_ca().ca_pem.string(),
        launcher().string()};
    ASSERT_GT(new_.size(), 3000000u);
    {
        installer_test::ChildProcess child(download);
        // Killed once the record beside the download names some of it.
        auto recorded = [&]() -> std::uint64_t {
            auto record = read_resume_record(resume_record_path(files().update));
            return record && *record ? held_bytes(**record) : 0;
        };
        for (int i = 0; i < 300 && recorded() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_GT(recorded(), 0u);
    }
    EXPECT_LT(fs::file_size(files().update), new_.size());
    EXPECT_TRUE(fs::exists(resume_record_path(files().update)));
    EXPECT_EQ(read_bytes(launcher()), old_);
    // Each start of the stand-in writes its line first.
    start(launcher(), "");
    EXPECT_EQ(journal(2), (std::vector<std::string>{"launcher normal old", "launcher normal old"}));

    installer_test::ChildProcess again(download);
    const auto lines = journal(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back(), "download ready");
    EXPECT_EQ(read_bytes(files().update), new_);
    // The second download asked only for the rest.
    const auto sent = server.responses("launcher-new");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().status, 206);
    EXPECT_NE(sent.back().range, "bytes=0-");
    EXPECT_LT(sent.back().body_bytes, new_.size());
}

TEST_F(SwapTest, AConfirmedSwapLeavesTheNewLauncherAndTakesLittleTime) {
    LogCapture log("launcher::self_update");
    ReleaseEntry entry{*LauncherVersion::parse("9.0.0"), "https://127.0.0.1:1/launcher", new_.size(),
                       sha256_of(bytes_of(new_))};
    const auto began = std::chrono::steady_clock::now();
    SwapOptions options;
    options.start_new = start_to_confirm;
    ASSERT_TRUE(swap_in(files(), entry, options));
    const auto took = std::chrono::steady_clock::now() - began;
    // The new launcher confirms and removes nothing yet.
    const auto lines = journal(1);
    ASSERT_EQ(lines, std::vector<std::string>{"launcher confirming new"});
    for (int i = 0; i < 100 && fs::exists(files().note); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(files().note));
    EXPECT_TRUE(fs::exists(files().old));
    EXPECT_EQ(read_bytes(launcher()), new_);
    // Its next start removes the old one.
    start(launcher(), "");
    EXPECT_EQ(folder(), (std::vector<std::string>{"journal", "launcher"}));
    // A figure, not a limit: the report quotes it.
    std::printf("the swap took %lld ms after the download\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_TRUE(log.contains("swapped in and started to confirm"));
}

TEST_F(SwapTest, TheOldLauncherPutsItselfBackWhenTheNewOneEndsWithoutConfirming) {
    ReleaseEntry entry{*LauncherVersion::parse("9.0.0"), "https://127.0.0.1:1/launcher", new_.size(),
                       sha256_of(bytes_of(new_))};
    SwapOptions options;
    // The new launcher hears the variable from this process: it ends as
    // soon as it has started.
    options.start_new = start_to_confirm;
    ASSERT_EQ(setenv("SWAP_NO_CONFIRM", "1", 1), 0);
    ASSERT_EQ(setenv("SWAP_MEMORY", memory().c_str(), 1), 0);
    auto swapped = swap_in(files(), entry, options);
    ASSERT_TRUE(swapped) << fmt::format("{:#}", swapped.error());
    ASSERT_EQ(journal(1), std::vector<std::string>{"launcher confirming new"});
    await_confirmation(files(), memory(), std::chrono::seconds(5));
    unsetenv("SWAP_NO_CONFIRM");
    unsetenv("SWAP_MEMORY");
    // Put back, remembered, and the old launcher started again.
    EXPECT_EQ(read_bytes(launcher()), old_);
    EXPECT_TRUE(refused_new());
    EXPECT_EQ(journal(2).back(), "launcher normal old");
    EXPECT_EQ(folder(), (std::vector<std::string>{"journal", "launcher"}));
}

// Something stands where the launcher is renamed aside to (a folder: the
// rename fails as one held by another program does) for a while, then goes.
TEST_F(SwapTest, ARenameHeldUpIsTriedAgainForAWhileThenGivenUp) {
    ReleaseEntry entry{*LauncherVersion::parse("9.0.0"), "https://127.0.0.1:1/launcher", new_.size(),
                       sha256_of(bytes_of(new_))};
    std::vector<fs::path> started;
    SwapOptions options;
    options.start_new = [&](const fs::path& launcher) -> Result<> {
        started.push_back(launcher);
        return {};
    };
    options.retry_every = std::chrono::milliseconds(50);

    // Held for good: after retry_for the swap gives up, nothing changed.
    installer_test::write_tree(dir_.path(), {{"folder/launcher.old/held", "x"}});
    options.retry_for = std::chrono::milliseconds(300);
    EXPECT_FALSE(swap_in(files(), entry, options));
    EXPECT_EQ(read_bytes(launcher()), old_);
    EXPECT_FALSE(fs::exists(files().note));
    EXPECT_TRUE(started.empty());

    // Held for a while: the swap goes on once it is let go.
    options.retry_for = std::chrono::seconds(30);
    std::jthread let_go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        fs::remove_all(files().old);
    });
    ASSERT_TRUE(swap_in(files(), entry, options));
    EXPECT_EQ(read_bytes(launcher()), new_);
    EXPECT_EQ(started, std::vector<fs::path>{launcher()});
}

TEST_F(SwapTest, ANewLauncherThatDoesNotMatchTheReleaseIsNeverSwappedIn) {
    ReleaseEntry entry{*LauncherVersion::parse("9.0.0"), "https://127.0.0.1:1/launcher", new_.size(),
                       sha256_of(bytes_of(old_ + "x"))};
    SwapOptions options;
    options.start_new = start_to_confirm;
    EXPECT_FALSE(swap_in(files(), entry, options));
    EXPECT_EQ(read_bytes(launcher()), old_);
    EXPECT_EQ(folder(), (std::vector<std::string>{"launcher", "launcher.update"}));
}

TEST_F(SwapTest, AFailedStartPutsTheOldLauncherBack) {
    ReleaseEntry entry{*LauncherVersion::parse("9.0.0"), "https://127.0.0.1:1/launcher", new_.size(),
                       sha256_of(bytes_of(new_))};
    SwapOptions options;
    options.start_new = [](const fs::path&) -> Result<> { return fail("no start here"); };
    auto swapped = swap_in(files(), entry, options);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(read_bytes(launcher()), old_);
    EXPECT_EQ(read_bytes(files().update), new_);
    EXPECT_EQ(folder(), (std::vector<std::string>{"launcher", "launcher.update"}));
}

}  // namespace
}  // namespace launcher
