// The whole install job (worker thread, steps, failure report, clean-up)
// and launcher-cli's installer commands, against nginx and the scripted
// server.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "cli/install.h"
#include "install/install.h"
#include "install/install_compare.h"
#include "install/install_record.h"
#include "settings/game_lookup.h"
#include "support/installer_support.h"
#include "support/log_capture.h"

namespace launcher {

namespace {

using namespace installer_test;
using namespace std::chrono_literals;

// Starts a job on its worker thread and collects its events until the
// terminal one (or a minute passes).
std::vector<InstallEvent> run_job(const std::string& url, const fs::path& dir, JobControl control = {},
                                  DownloadOptions options = trusting_test_ca()) {
    auto channel = make_event_channel();
    std::atomic<int> repaints{0};
    spawn_install(InstallJob{url, dir, control, ProgressSink(std::move(channel.sender), [&repaints] { ++repaints; }),
                             std::move(options)});
    std::vector<InstallEvent> events;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        InstallEvent event;
        auto status = channel.receiver.try_receive(event);
        if (status == EventReceiver::Status::Received) {
            events.push_back(event);
            if (!is_busy(event)) break;
        } else if (status == EventReceiver::Status::Disconnected) {
            break;
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
    // Nothing follows the terminal event, and the worker lets go of its end.
    for (int i = 0; i < 200; ++i) {
        InstallEvent extra;
        auto status = channel.receiver.try_receive(extra);
        if (status == EventReceiver::Status::Disconnected) break;
        EXPECT_NE(status, EventReceiver::Status::Received) << "an event after the terminal one";
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(static_cast<std::size_t>(repaints.load()), events.size() + 0) << "one repaint per event";
    return events;
}

// An installed tree without the install record, which must be there.
std::map<std::string, std::string> without_record(std::map<std::string, std::string> tree) {
    EXPECT_EQ(tree.erase(std::string(INSTALL_RECORD_NAME)), 1u) << "no install record";
    return tree;
}

std::string failed_message(const std::vector<InstallEvent>& events) {
    if (events.empty() || !std::holds_alternative<Failed>(events.back())) return "<no Failed event>";
    return std::get<Failed>(events.back()).message;
}

class InstallJobTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir;
        write_tree(*root_ / "client", {{"system/l2.exe", pattern_bytes(5 * MiB, 1)},
                                       {"system/config/empty.ini", ""},
                                       {"maps/", ""}});
        make_7z(*root_ / "client", *root_ / "www" / "client.7z", "-mx1");
        archive_size_ = fs::file_size(*root_ / "www" / "client.7z");
        write_file(*root_ / "www" / "page.html", "<html>not an archive</html>");
        nginx_ = new Nginx(*root_ / "www");
        scripted_ = new ScriptedServer;
    }
    static void TearDownTestSuite() {
        delete scripted_;
        delete nginx_;
        delete root_;
    }

    static TempDir* root_;
    static Nginx* nginx_;
    static ScriptedServer* scripted_;
    static std::uint64_t archive_size_;
    TempDir dir_;
};
TempDir* InstallJobTest::root_ = nullptr;
Nginx* InstallJobTest::nginx_ = nullptr;
ScriptedServer* InstallJobTest::scripted_ = nullptr;
std::uint64_t InstallJobTest::archive_size_ = 0;

TEST_F(InstallJobTest, InstallsTheClientAndCleansUp) {
    LogCapture log("launcher::install");
    fs::path install = dir_ / "games" / "quorvel";
    auto events = run_job(nginx_->url("/client.7z"), install);
    const std::uint64_t total = 5 * MiB;
    ASSERT_GT(archive_size_, 4 * MiB);
    EXPECT_EQ(events, (std::vector<InstallEvent>{Starting{}, Downloading{4 * MiB, archive_size_},
                                                 Downloading{archive_size_, archive_size_},
                                                 Unpacking{0, total}, Unpacking{4 * MiB, total},
                                                 Unpacking{total, total}, Done{}}));
    EXPECT_EQ(without_record(read_tree(install)), read_tree(*root_ / "client"));
    EXPECT_FALSE(fs::exists(install / ".launcher-cache"));
    EXPECT_TRUE(log.contains("info install complete"));

    // The record of the archive: where it came from, nginx's validator, and
    // a header the files hold against.
    auto record = read_install_record(install);
    ASSERT_TRUE(record) << record.error().chain();
    ASSERT_TRUE(record->has_value());
    EXPECT_EQ((*record)->origin.url, nginx_->url("/client.7z"));
    EXPECT_EQ((*record)->origin.validator.kind, ValidatorKind::StrongEtag);
    EXPECT_TRUE((*record)->origin.validator.value.starts_with('"')) << (*record)->origin.validator.value;
    EXPECT_EQ((*record)->header_bytes.archive_size, archive_size_);
    auto compared = compare_install((*record)->header, (*record)->segments, install);
    ASSERT_TRUE(compared);
    EXPECT_EQ(compared->files, 2u);
    EXPECT_TRUE(compared->intact());
}

// The record describes the files one archive wrote: an unpack of another
// archive that begins writing and fails leaves none, as it leaves the mark.
TEST_F(InstallJobTest, AnUnpackThatFailsMidwayLeavesNoRecordOfTheEarlierArchive) {
    auto events = run_job(nginx_->url("/client.7z"), dir_.path());
    ASSERT_EQ(events.back(), InstallEvent(Done{}));
    ASSERT_TRUE(fs::exists(install_record_path(dir_.path())));

    // The packed bytes of the 5 MiB file damaged halfway: its CRC fails once written.
    std::string damaged = read_file(*root_ / "www" / "client.7z");
    damaged[damaged.size() / 2] ^= 0x55;
    write_file(*root_ / "www" / "damaged.7z", damaged);
    events = run_job(nginx_->url("/damaged.7z"), dir_.path());
    EXPECT_NE(failed_message(events).find("CRC mismatch"), std::string::npos) << failed_message(events);
    EXPECT_TRUE(unpack_incomplete(dir_.path()));
    EXPECT_FALSE(fs::exists(install_record_path(dir_.path())));
}

TEST_F(InstallJobTest, CacheFolderWithOtherFilesStays) {
    write_file(dir_ / ".launcher-cache" / "notes.txt", "mine");
    write_file(dir_ / ".launcher-cache" / "client.7z", std::string(20 * MiB, 'x'));
    auto events = run_job(nginx_->url("/client.7z"), dir_.path());
    ASSERT_EQ(events.back(), InstallEvent(Done{}));
    EXPECT_FALSE(fs::exists(dir_ / ".launcher-cache" / "client.7z"));
    EXPECT_EQ(read_file(dir_ / ".launcher-cache" / "notes.txt"), "mine");
}

TEST_F(InstallJobTest, FailuresReportTheWholeChain) {
    struct Case {
        const char* name;
        std::string url;
        fs::path install;
        std::string message_start;
    };
    write_file(dir_ / "a-file", "x");
    write_file(dir_ / "cache-blocked" / ".launcher-cache", "a file where the cache goes");
    const std::string short_url = scripted_->url("/short/3000000/1000000");
    const Case cases[] = {
        {"install folder", nginx_->url("/client.7z"), dir_ / "a-file" / "sub",
         "cannot create " + (dir_ / "a-file" / "sub").string() + ": "},
        {"cache folder", nginx_->url("/client.7z"), dir_ / "cache-blocked", "Not a directory (os error 20)"},
        {"bad status", nginx_->url("/none.7z"), dir_ / "bad-status",
         "bad status from " + nginx_->url("/none.7z") + ": HTTP status 404"},
        {"short body", short_url, dir_ / "short", "download incomplete: got 1000000 of 3000000 bytes"},
        {"not an archive", nginx_->url("/page.html"), dir_ / "html",
         "cannot open " + (dir_ / "html" / ".launcher-cache" / "client.7z").string() + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("launcher::install");
        auto events = run_job(c.url, c.install);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), InstallEvent(Starting{}));
        std::string message = failed_message(events);
        EXPECT_TRUE(message.starts_with(c.message_start)) << message;
        EXPECT_TRUE(log.contains("error install failed: " + message)) << message;
    }
    // A failed job leaves its partial archive for the next one to overwrite.
    EXPECT_EQ(fs::file_size(dir_ / "short" / ".launcher-cache" / "client.7z"), 1000000u);
}

TEST_F(InstallJobTest, CancelDuringTheDownloadIsReportedAsCancelled) {
    LogCapture log("launcher::install");
    JobControl control;
    std::thread presser([control] {
        std::this_thread::sleep_for(500ms);
        control.cancel();
    });
    auto options = trusting_test_ca();
    options.read_timeout = 60s;
    auto events = run_job(scripted_->url("/stall/5000000/1000"), dir_.path(), control, options);
    presser.join();
    EXPECT_EQ(events, (std::vector<InstallEvent>{Starting{}, Failed{"Cancelled"}}));
    EXPECT_TRUE(log.contains("info install cancelled: cancelled"));
    EXPECT_TRUE(fs::exists(dir_ / ".launcher-cache" / "client.7z"));
}

TEST_F(InstallJobTest, AnyErrorWithTheFlagSetIsCancelled) {
    LogCapture log("launcher::install");
    JobControl control;
    control.cancel();
    auto events = run_job(nginx_->url("/none.7z"), dir_.path(), control);
    EXPECT_EQ(events, (std::vector<InstallEvent>{Starting{}, Failed{"Cancelled"}}));
    EXPECT_TRUE(log.contains("info install cancelled: "));
    EXPECT_FALSE(log.contains("install failed"));
}

TEST_F(InstallJobTest, RunsToTheEndWhenNobodyListens) {
    auto channel = make_event_channel();
    { EventReceiver gone = std::move(channel.receiver); }
    int repaints = 0;
    run_install(InstallJob{nginx_->url("/client.7z"), dir_.path(), JobControl{},
                           ProgressSink(std::move(channel.sender), [&repaints] { ++repaints; }),
                           trusting_test_ca()});
    EXPECT_EQ(repaints, 7);
    EXPECT_EQ(read_file(dir_ / "system" / "l2.exe"), pattern_bytes(5 * MiB, 1));
}

// --- launcher-cli ---------------------------------------------------------------------

TEST(CliEvents, OneJsonObjectPerEvent) {
    const std::pair<InstallEvent, const char*> cases[] = {
        {Starting{}, R"({"event":"Starting"})"},
        {Downloading{5, std::nullopt}, R"({"event":"Downloading","done":5,"total":null})"},
        {Downloading{5, 18446744073709551615ull}, R"({"event":"Downloading","done":5,"total":18446744073709551615})"},
        {Unpacking{0, 7}, R"({"event":"Unpacking","done":0,"total":7})"},
        {Done{}, R"({"event":"Done"})"},
        {Failed{"bad \"x\"\n"}, R"({"event":"Failed","message":"bad \"x\"\n"})"},
    };
    for (const auto& [event, json] : cases) EXPECT_EQ(event_json(event), json);
}

struct CliRun {
    int status = -1;
    std::vector<std::string> lines;
    std::string log;
};

// Runs launcher-cli with its standard output and error in files; sends
// SIGTERM after `signal_after` when set.
CliRun run_cli(const std::vector<std::string>& args, std::optional<std::chrono::milliseconds> signal_after = {}) {
    TempDir out;
    std::vector<std::string> argv{LAUNCHER_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        freopen((out / "stdout").c_str(), "w", stdout);
        freopen((out / "stderr").c_str(), "w", stderr);
        std::vector<char*> raw;
        for (auto& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        setenv("NO_COLOR", "1", 1);
        execv(raw[0], raw.data());
        _exit(127);
    }
    if (signal_after) {
        std::this_thread::sleep_for(*signal_after);
        kill(pid, SIGTERM);
    }
    CliRun run;
    int status = 0;
    for (int i = 0; i < 6000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    if (run.status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "launcher-cli did not finish";
    }
    std::string text = read_file(out / "stdout");
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        run.lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    run.log = read_file(out / "stderr");
    return run;
}

class CliTest : public InstallJobTest {};

TEST_F(CliTest, InstallPrintsEveryEventAndExitsZero) {
    auto run = run_cli({"install", nginx_->url("/client.7z"), (dir_ / "game").string(), "--ca-file",
                        test_ca().ca_pem.string()});
    EXPECT_EQ(run.status, 0) << run.log;
    const std::string size = std::to_string(archive_size_);
    const std::string total = std::to_string(5 * MiB);
    EXPECT_EQ(run.lines, (std::vector<std::string>{
                             R"({"event":"Starting"})",
                             R"({"event":"Downloading","done":4194304,"total":)" + size + "}",
                             R"({"event":"Downloading","done":)" + size + R"(,"total":)" + size + "}",
                             R"({"event":"Unpacking","done":0,"total":)" + total + "}",
                             R"({"event":"Unpacking","done":4194304,"total":)" + total + "}",
                             R"({"event":"Unpacking","done":)" + total + R"(,"total":)" + total + "}",
                             R"({"event":"Done"})"}));
    EXPECT_NE(run.log.find("install complete"), std::string::npos) << run.log;
    EXPECT_EQ(without_record(read_tree(dir_ / "game")), read_tree(*root_ / "client"));
}

TEST_F(CliTest, DownloadAndUnpackRunOneStepEach) {
    auto download = run_cli({"download", scripted_->url("/nolength/1000"), (dir_ / "a.7z").string(),
                             "--ca-file=" + test_ca().ca_pem.string()});
    EXPECT_EQ(download.status, 0) << download.log;
    EXPECT_EQ(download.lines, (std::vector<std::string>{R"({"event":"Downloading","done":1000,"total":null})",
                                                        R"({"event":"Done"})"}));

    auto unpack = run_cli({"unpack", (*root_ / "www" / "client.7z").string(), (dir_ / "out").string()});
    EXPECT_EQ(unpack.status, 0) << unpack.log;
    ASSERT_FALSE(unpack.lines.empty());
    EXPECT_EQ(unpack.lines.back(), R"({"event":"Done"})");
    EXPECT_EQ(read_tree(dir_ / "out"), read_tree(*root_ / "client"));
}

TEST_F(CliTest, FailuresEndWithFailedAndExitOne) {
    auto bad = run_cli({"download", nginx_->url("/none.7z"), (dir_ / "a.7z").string(), "--ca-file",
                        test_ca().ca_pem.string()});
    EXPECT_EQ(bad.status, 1);
    ASSERT_FALSE(bad.lines.empty());
    EXPECT_TRUE(bad.lines.back().starts_with(R"({"event":"Failed","message":"bad status from )" +
                                             nginx_->url("/none.7z") + ": HTTP status 404"))
        << bad.lines.back();

    auto untrusted = run_cli({"install", nginx_->url("/client.7z"), (dir_ / "game").string()});
    EXPECT_EQ(untrusted.status, 1);
    ASSERT_EQ(untrusted.lines.size(), 2u);
    EXPECT_TRUE(untrusted.lines[1].starts_with(R"({"event":"Failed","message":"requesting )")) << untrusted.lines[1];
    EXPECT_NE(untrusted.log.find("install failed: requesting"), std::string::npos) << untrusted.log;

    auto missing = run_cli({"unpack", (dir_ / "none.7z").string(), (dir_ / "out").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.lines.size(), 1u);
}

TEST_F(CliTest, UsageErrorsExitTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"install"},
        {"install", "https://x/client.7z"},
        {"download", "a", "b", "c"},
        {"install", "https://x/client.7z", "dir", "--ca-file"},
        {"install", "https://x/client.7z", "dir", "--ca-file", "/nonexistent/ca.pem"},
        {"install", "https://x/client.7z", "dir", "--unknown"},
        {"unpack", "a.7z", "dir", "--ca-file", "x.pem"},
    };
    for (const auto& args : cases) {
        auto run = run_cli(args);
        EXPECT_EQ(run.status, 2) << args.front() << " " << args.size();
        EXPECT_TRUE(run.lines.empty());
    }
}

// An unpack that dies with its process: a FIFO in the install folder holds
// the second entry's write open until the process is killed, so the kill
// always lands mid-unpack, with the game executable already written.
TEST_F(CliTest, KilledUnpackLeavesTheFolderNotInstalledUntilAnInstallFinishes) {
    write_7z(R"({"coder": "copy", "entries": [{"name": "system/l2.exe", "kind": "file", "size": 100000},
                                              {"name": "data/blocker.dat", "kind": "file", "text": "data"}]})",
             *root_ / "www" / "blocked.7z");
    const fs::path game = dir_ / "game";
    fs::create_directories(game / "data");
    ASSERT_EQ(mkfifo((game / "data" / "blocker.dat").c_str(), 0644), 0);

    std::vector<std::string> argv{LAUNCHER_CLI, "install", nginx_->url("/blocked.7z"), game.string(), "--ca-file",
                                  test_ca().ca_pem.string()};
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        freopen("/dev/null", "w", stderr);
        std::vector<char*> raw;
        for (auto& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        execv(raw[0], raw.data());
        _exit(127);
    }
    const fs::path exe = game / "system" / "l2.exe";
    std::error_code ec;
    for (int i = 0; i < 6000 && fs::file_size(exe, ec) != 100000; ++i) std::this_thread::sleep_for(10ms);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(fs::file_size(exe, ec), 100000u) << "the unpack never reached the second entry";

    // The next start finds no game there, by itself or beside the launcher.
    EXPECT_TRUE(fs::exists(install_marker_path(game)));
    EXPECT_FALSE(locate_game_exe(game));
    EXPECT_FALSE(locate_game_exe(dir_.path())) << "nor as a sub-folder of its parent";
    EXPECT_FALSE(locate_game_at_start(LauncherConfig{game, exe}, std::nullopt).game_exe);
    EXPECT_FALSE(locate_game_at_start(LauncherConfig{dir_ / "elsewhere", std::nullopt}, game).game_exe);
    auto locate = run_cli({"locate", game.string()});
    EXPECT_EQ(locate.status, 1);
    EXPECT_TRUE(locate.lines.empty());
    EXPECT_NE(locate.log.find("the install in " + game.string() + " did not finish"), std::string::npos)
        << locate.log;

    // An install that finishes clears the mark.
    fs::remove(game / "data" / "blocker.dat");
    auto again = run_cli({"install", nginx_->url("/blocked.7z"), game.string(), "--ca-file",
                          test_ca().ca_pem.string()});
    EXPECT_EQ(again.status, 0) << again.log;
    EXPECT_FALSE(fs::exists(game / CACHE_DIR_NAME));
    EXPECT_EQ(locate_game_exe(game), exe);
    EXPECT_EQ(run_cli({"locate", game.string()}).status, 0);
}

TEST_F(CliTest, SigtermCancelsTheJob) {
    auto run = run_cli({"install", scripted_->url("/stall/5000000/1000"), (dir_ / "game").string(), "--ca-file",
                        test_ca().ca_pem.string()},
                       700ms);
    EXPECT_EQ(run.status, 1) << run.log;
    // The 1000 bytes that came before the stall are handed on after the
    // progress interval, so they may be reported before the signal; nothing
    // else may be.
    auto lines = run.lines;
    std::erase(lines, R"({"event":"Downloading","done":1000,"total":5000000})");
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"Starting"})",
                                               R"({"event":"Failed","message":"Cancelled"})"}));
    EXPECT_NE(run.log.find("install cancelled: cancelled"), std::string::npos) << run.log;
}

}  // namespace

}  // namespace launcher
