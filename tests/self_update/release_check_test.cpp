// The check at start against the scripted HTTPS server: a newer launcher is
// downloaded beside the running one and checked; every refusal (another key,
// a changed byte in the release file or in the executable, an older version,
// another platform) is one log line and leaves the running launcher and its
// folder as they were; the release file is asked again conditionally; a
// download cut short continues where it got to; no server, no answer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "net/resume_record.h"
#include "self_update/keys.h"
#include "self_update/release_check.h"
#include "self_update/release_memory.h"
#include "self_update/swap.h"
#include "support/installer_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using installer_test::pattern_bytes;
using installer_test::ScriptedServer;
using installer_test::trusting_test_ca;
using self_update_test::make_test_key;
using self_update_test::TestKey;

// The span points into the text and copies nothing, so the string must outlive its use. The
// callers pass fixture members that live as long as the test.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs cat and captures its output. A file that can't be read is recorded as a failure and the
// test goes on with whatever was captured: ASSERT can't be used here, since it returns without a
// value.
std::string read_bytes(const fs::path& file) {
    std::string output;
    EXPECT_TRUE(installer_test::run("cat " + installer_test::quote(file), &output));
    return output;
}

class ReleaseCheckTest : public ::testing::Test {
protected:
    // Runs after the members below are constructed, so the server and both contents are there to
    // be written out.
    void SetUp() override {
        installer_test::write_tree(dir_.path(), {{"folder/launcher", old_launcher_}});
        fs::create_directories(server_.www());
        installer_test::write_tree(server_.www(), {{"launcher-new", new_launcher_}});
    }

    // The release file `name` on the server, naming `contents` as this
    // platform's launcher (or `platform`'s) under `version`, signed by `key`.
    void publish(const std::string& name, const TestKey& key, std::string_view version,
                 std::string_view platform = LINUX_PLATFORM, const std::string& options = "ranges,etag") {
        Release release;
        // Size and SHA-256 are taken from new_launcher_ whatever the version or platform says.
        // `options` goes into the URL of the executable alone, so a test can make that download
        // misbehave while the release file is still served normally. The version must parse, as
        // the result is dereferenced unchecked.
        release.platforms.emplace(std::string(platform),
                                  ReleaseEntry{*LauncherVersion::parse(version),
                                               server_.url("/file/" + options + "/launcher-new"), new_launcher_.size(),
                                               sha256_of(bytes_of(new_launcher_))});
        installer_test::write_tree(server_.www(), {{name, signed_release_file(release, key.signer)}});
    }

    // Each call gives the same memory file and executable in dir_, so two checks within one test
    // act like two starts of one launcher: what the first one remembered or left half downloaded
    // is there for the second.
    SelfUpdateSetup setup(const std::string& release_name) {
        SelfUpdateSetup setup;
        setup.release_url = server_.url("/file/ranges,etag/" + release_name);
        setup.key = operator_key_.signer.public_key;
        setup.own_version = *LauncherVersion::parse("0.1.0");
        setup.platform = std::string(LINUX_PLATFORM);
        setup.executable = dir_ / "folder" / "launcher";
        setup.memory_file = dir_ / "config" / "launcher-release.json";
        setup.download = trusting_test_ca();
        // With the list empty there are no waits between tries for the failing downloads to sit
        // through.
        setup.download.retry_waits.clear();
        return setup;
    }

    // The launcher folder holds the running launcher, as it was, and
    // nothing of a refused one.
    void expect_untouched() {
        EXPECT_EQ(read_bytes(dir_ / "folder" / "launcher"), old_launcher_);
        std::vector<std::string> names;
        // Directory order is unspecified, but the list is compared with a single name, so any
        // extra file fails whatever its place.
        for (const auto& item : fs::directory_iterator(dir_ / "folder")) names.push_back(item.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"launcher"});
    }

    TempDir dir_;
    ScriptedServer server_;
    TempDir keys_;
    // Members are initialised in the order they are declared, so keys_ has to stay above the two
    // keys, which are written into its folder.
    TestKey operator_key_ = make_test_key(keys_.path(), "operator");
    TestKey other_key_ = make_test_key(keys_.path(), "other");
    const std::string old_launcher_ = "old launcher " + pattern_bytes(3000, 1);
    const std::string new_launcher_ = "new launcher " + pattern_bytes(200000, 2);
};

TEST_F(ReleaseCheckTest, ANewerLauncherIsDownloadedBesideTheRunningOneAndChecked) {
    publish("release.txt", operator_key_, "0.2.0");
    LogCapture log("launcher::self_update");
    const LauncherCheck check = find_newer_launcher(setup("release.txt"), JobControl());
    // ASSERT, not EXPECT: the next line dereferences the entry, which is only relied on for a
    // Ready outcome.
    ASSERT_EQ(check.outcome, LauncherCheckOutcome::Ready) << check.why;
    EXPECT_EQ(check.entry->version.text, "0.2.0");
    const SwapFiles files = swap_files_of(dir_ / "folder" / "launcher");
    EXPECT_EQ(read_bytes(files.update), new_launcher_);
    // A resume record belongs to an unfinished download, so none may remain once the file is
    // whole.
    EXPECT_FALSE(fs::exists(resume_record_path(files.update)));
    EXPECT_EQ(read_bytes(files.launcher), old_launcher_);
    EXPECT_TRUE(log.contains("version 0.2.0 is out")) << fmt::format("{}", fmt::join(log.lines(), "\n"));

    // The next start asks "changed since?", gets a 304 and keeps the
    // release it verified; the file is whole and is not fetched again.
    const std::uint64_t sent = server_.bytes_sent("launcher-new");
    const LauncherCheck again = find_newer_launcher(setup("release.txt"), JobControl());
    EXPECT_EQ(again.outcome, LauncherCheckOutcome::Ready) << again.why;
    ASSERT_FALSE(server_.responses("release.txt").empty());
    EXPECT_EQ(server_.responses("release.txt").back().status, 304);
    EXPECT_EQ(server_.bytes_sent("launcher-new"), sent);
}

TEST_F(ReleaseCheckTest, EachRefusalIsOneLogLineAndLeavesTheLauncherAsItWas) {
    publish("other-key.txt", other_key_, "0.2.0");
    publish("older.txt", operator_key_, "0.0.9");
    publish("other-platform.txt", operator_key_, "0.2.0", WINDOWS_PLATFORM);
    publish("changed.txt", operator_key_, "0.2.0");
    {
        std::string text = read_bytes(server_.www() / "changed.txt");
        // The signed 0.2.0 now reads 7.2.0, which is still a well-formed and newer version, so the
        // signature is what has to give the change away.
        text[text.find("0.2.0")] = '7';
        installer_test::write_tree(server_.www(), {{"changed.txt", text}});
    }
    // The executable on the server differs by one byte from the one signed.
    std::string tampered = new_launcher_;
    // Flipping one bit keeps the length, so the size in the release still matches and only the
    // SHA-256 can tell the files apart.
    tampered[tampered.size() / 2] ^= 1;
    installer_test::write_tree(server_.www(), {{"launcher-tampered", tampered}});
    {
        // Written out here because publish() always points at launcher-new. This release is
        // properly signed and names the good file's size and hash, but its URL leads to the
        // altered one.
        Release release;
        release.platforms.emplace(std::string(LINUX_PLATFORM),
                                  ReleaseEntry{*LauncherVersion::parse("0.2.0"),
                                               server_.url("/file/ranges,etag/launcher-tampered"), new_launcher_.size(),
                                               sha256_of(bytes_of(new_launcher_))});
        installer_test::write_tree(server_.www(), {{"tampered.txt", signed_release_file(release, operator_key_.signer)}});
    }

    struct Case {
        const char* release;
        const char* line;
    };
    // The first two share a line because a signature that doesn't verify can't say which of the
    // two happened. In the older case 0.0.9 loses to 0.1.0 on the middle number, although its last
    // number is larger.
    const Case cases[] = {
        {"other-key.txt", "refused: the release file is signed by another key, or was changed after it was signed"},
        {"changed.txt", "refused: the release file is signed by another key, or was changed after it was signed"},
        {"tampered.txt", "the downloaded launcher 0.2.0 is refused and removed: its SHA-256 is not the one the release names"},
        {"older.txt", "refused: its version 0.0.9 is not newer than this launcher's 0.1.0"},
        {"other-platform.txt", "refused: it names no launcher for linux-x86_64"},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so a line logged by an earlier one can't satisfy this one.
        LogCapture log("launcher::self_update");
        const LauncherCheck check = find_newer_launcher(setup(c.release), JobControl());
        EXPECT_EQ(check.outcome, LauncherCheckOutcome::Refused) << c.release << ": " << check.why;
        EXPECT_TRUE(log.contains(c.line)) << c.release << ":\n" << fmt::format("{}", fmt::join(log.lines(), "\n"));
        expect_untouched();
    }
}

TEST_F(ReleaseCheckTest, ADownloadCutShortContinuesWhereItGotTo) {
    publish("release.txt", operator_key_, "0.2.0", LINUX_PLATFORM, "ranges,etag,drop=100000");
    const LauncherCheck cut = find_newer_launcher(setup("release.txt"), JobControl());
    EXPECT_EQ(cut.outcome, LauncherCheckOutcome::NoAnswer) << cut.why;
    const SwapFiles files = swap_files_of(dir_ / "folder" / "launcher");
    // The record left beside the partial file is what lets the next check go on from there.
    EXPECT_TRUE(fs::exists(resume_record_path(files.update)));
    EXPECT_EQ(read_bytes(files.launcher), old_launcher_);

    const LauncherCheck resumed = find_newer_launcher(setup("release.txt"), JobControl());
    ASSERT_EQ(resumed.outcome, LauncherCheckOutcome::Ready) << resumed.why;
    EXPECT_EQ(read_bytes(files.update), new_launcher_);
    const auto responses = server_.responses("launcher-new");
    ASSERT_FALSE(responses.empty());
    EXPECT_EQ(responses.back().status, 206);
    // A range from byte 0 could be answered with 206 as well, so the status alone would not show
    // that the download continued.
    EXPECT_NE(responses.back().range, "bytes=0-");
    EXPECT_LT(server_.bytes_sent("launcher-new"), 2 * new_launcher_.size());
}

TEST_F(ReleaseCheckTest, ARolledBackLauncherAndTheLauncherItselfAreNotSwappedIn) {
    publish("release.txt", operator_key_, "0.2.0");
    // This must be the memory file that setup() names. The refusal is stored by the executable's
    // SHA-256, not by its version.
    ASSERT_TRUE(refuse_launcher(dir_ / "config" / "launcher-release.json", sha256_of(bytes_of(new_launcher_))));
    LogCapture log("launcher::self_update");
    EXPECT_EQ(find_newer_launcher(setup("release.txt"), JobControl()).outcome, LauncherCheckOutcome::Refused);
    EXPECT_TRUE(log.contains("refused: its launcher 0.2.0 did not start here before and is not tried again"));
    expect_untouched();

    // The running launcher is the release's file already.
    fs::remove(dir_ / "config" / "launcher-release.json");
    // setup() still gives 0.1.0 as the own version against the release's 0.2.0, so Current can
    // only come from comparing the file's contents.
    installer_test::write_tree(dir_.path(), {{"folder/launcher", new_launcher_}});
    EXPECT_EQ(find_newer_launcher(setup("release.txt"), JobControl()).outcome, LauncherCheckOutcome::Current);
    EXPECT_FALSE(fs::exists(swap_files_of(dir_ / "folder" / "launcher").update));
}

TEST_F(ReleaseCheckTest, LauncherCliChecksAsTheLauncherDoes) {
    using installer_test::quote;
    // The program reports its own built-in version here instead of the one from setup(), and 9.0.0
    // is well above it.
    publish("release.txt", operator_key_, "9.0.0");
    publish("other-key.txt", other_key_, "9.0.0");
    const std::string cli = quote(fs::path(TEST_BINARY_DIR) / "bin" / "launcher-cli");
    struct Case {
        std::string url;
        bool answered;
        const char* json;
    };
    // `answered` is the expected success of the command: a refusal and a missing answer both have
    // to end in a failure status, and the JSON tells them apart.
    const Case cases[] = {
        {server_.url("/file/ranges,etag/release.txt"), true, "\"outcome\":\"newer\",\"own_version\":\"0.1.0\",\"version\":\"9.0.0\""},
        {server_.url("/file/ranges,etag/other-key.txt"), false, "\"outcome\":\"refused\""},
        {"https://127.0.0.1:1/launcher-release.txt", false, "\"outcome\":\"no-answer\""},
    };
    for (const Case& c : cases) {
        std::string output;
        // XDG_CONFIG_HOME keeps the program's memory inside the test's folder, away from the
        // user's own settings. Dropping stderr leaves only the JSON in the output.
        const bool ok = installer_test::run(
            fmt::format("env XDG_CONFIG_HOME={} {} self-update --check --json --platform linux-x86_64 --url {} "
                        "--ca-file {} --key {} 2>/dev/null",
                        quote(dir_ / "cli-config"), cli, c.url, quote(installer_test::test_ca().ca_pem),
                        to_hex(operator_key_.signer.public_key)),
            &output);
        EXPECT_EQ(ok, c.answered) << c.url << ": " << output;
        EXPECT_NE(output.find(c.json), std::string::npos) << c.url << ": " << output;
    }
    expect_untouched();
}

TEST_F(ReleaseCheckTest, NoServerIsNoAnswer) {
    SelfUpdateSetup closed = setup("release.txt");
    // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
    // without leaving the machine.
    closed.release_url = "https://127.0.0.1:1/launcher-release.txt";
    LogCapture log("launcher::self_update");
    EXPECT_EQ(find_newer_launcher(closed, JobControl()).outcome, LauncherCheckOutcome::NoAnswer);
    EXPECT_TRUE(log.contains("no answer"));
    expect_untouched();
}

}  // namespace
}  // namespace launcher
