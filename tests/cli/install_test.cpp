// The whole install job (worker thread, steps, failure report, clean-up)
// and launcher-cli's installer commands, against nginx and the scripted
// server.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cli/install.h"
#include "base/bytes.h"
#include "install/install.h"
#include "record/install_compare.h"
#include "record/install_record.h"
#include "net/resume_record.h"
#include "settings/game_lookup.h"
#include "support/installer_support.h"
#include "support/job_run.h"
#include "support/log_capture.h"

namespace launcher {

namespace {

using namespace installer_test;
using namespace std::chrono_literals;

// Starts a job on its worker thread and collects its events until the
// terminal one (or a minute passes).
std::vector<InstallEvent> run_job(const std::string& url, const fs::path& dir, JobControl control = {},
                                  DownloadOptions options = trusting_test_ca()) {
    JobRun run = run_to_last_event(InstallJob{url, dir, control, ProgressSink(EventSender{}), std::move(options)},
                                   {.limit = 60s});
    // Nothing follows the terminal event, and the worker lets go of its end.
    EXPECT_EQ(run.after_last, 0u) << "an event after the terminal one";
    // The sink asks for a repaint once per event, so the two counts must agree; the cast only
    // brings the repaint counter to the unsigned type of size().
    EXPECT_EQ(static_cast<std::size_t>(run.repaints), run.events.size()) << "one repaint per event";
    return std::move(run.events);
}

// An installed tree without the install record, which must be there.
std::map<std::string, std::string> without_record(std::map<std::string, std::string> tree) {
    // erase returns how many keys it removed, so one call both strips the record and checks that
    // it was there. The tree is a copy, so the caller's map keeps its entry.
    EXPECT_EQ(tree.erase(std::string(INSTALL_RECORD_NAME)), 1u) << "no install record";
    return tree;
}

// Gives back a placeholder instead of throwing when the job did not fail, so tests can print it or
// compare prefixes on any outcome. The empty check comes first because back() on an empty vector
// is undefined.
std::string failed_message(const std::vector<InstallEvent>& events) {
    if (events.empty() || !std::holds_alternative<Failed>(events.back())) return "<no Failed event>";
    return std::get<Failed>(events.back()).message;
}

// The archives and both servers are built once per suite and only read or added to by the tests,
// while dir_ is fresh for each test. A test that publishes its own archive should give it a name
// of its own, because the scripted server counts bytes by name.
class InstallJobTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The folder comes first because the packed archives go into it and nginx serves its www
        // sub-folder.
        root_ = new TempDir;
        // The one file with content is 5 MiB, so progress in 4 MiB steps shows one middle event
        // and one at the end. The empty file and the empty folder cover entries that have no
        // packed bytes.
        write_tree(*root_ / "client", {{"system/l2.exe", pattern_bytes(5 * MiB, 1)},
                                       {"system/config/empty.ini", ""},
                                       {"maps/", ""}});
        make_7z(*root_ / "client", *root_ / "www" / "client.7z", "-mx1");
        // The packed size depends on the 7-Zip that made the archive, so it is measured here and
        // used as the expected total instead of a fixed number.
        archive_size_ = fs::file_size(*root_ / "www" / "client.7z");
        write_file(*root_ / "www" / "page.html", "<html>not an archive</html>");
        // A client packed without the game.
        write_tree(*root_ / "nogame", {{"readme.txt", "no game here"}, {"systems/l2.exe", "one letter off"}});
        make_7z(*root_ / "nogame", *root_ / "www" / "nogame.7z", "-mx1");
        nginx_ = new Nginx(*root_ / "www");
        scripted_ = new ScriptedServer;
    }
    static void TearDownTestSuite() {
        // The servers go before the folder, since nginx serves files out of it.
        delete scripted_;
        delete nginx_;
        delete root_;
    }

    // Plain pointers let the suite hooks decide when the servers start and stop. CliTest inherits
    // these members and hooks, and its own set-up assigns them anew after this suite's tear-down.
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
    // Neither "games" nor the folder below it exists yet, so the job has to create both levels.
    fs::path install = dir_ / "games" / "quorvel";
    auto events = run_job(nginx_->url("/client.7z"), install);
    const std::uint64_t total = 5 * MiB;
    // Guards the list below: an archive of 4 MiB or less would give no separate event at 4 MiB,
    // and the comparison would fail for a reason that is hard to see.
    ASSERT_GT(archive_size_, 4 * MiB);
    // The whole sequence is fixed: the download reports at 4 MiB and at its end, the unpack at 0,
    // at 4 MiB (4194304) and at 5 MiB (5242880). That makes seven events, the count
    // RunsToTheEndWhenNobodyListens relies on.
    EXPECT_EQ(events, (std::vector<InstallEvent>{Starting{}, Downloading{4 * MiB, archive_size_},
                                                 Downloading{archive_size_, archive_size_},
                                                 Unpacking{0, total}, Unpacking{4 * MiB, total},
                                                 Unpacking{total, total}, Done{}}));
    // Comparing whole trees also catches extra files, such as a leftover cache or mark, not just
    // missing or wrong ones.
    EXPECT_EQ(without_record(read_tree(install)), read_tree(*root_ / "client"));
    EXPECT_FALSE(fs::exists(install / ".launcher-cache"));
    EXPECT_TRUE(log.contains("info install complete"));

    // The record of the archive: where it came from, nginx's validator, and
    // a header the files hold against.
    auto record = read_install_record(install);
    // The result has two layers: the outer one carries a read error, the inner one is empty when
    // the folder has no record. Both must be checked before the record is dereferenced.
    ASSERT_TRUE(record) << record.error().chain();
    ASSERT_TRUE(record->has_value());
    EXPECT_EQ((*record)->origin.url, nginx_->url("/client.7z"));
    EXPECT_EQ((*record)->origin.validator.kind, ValidatorKind::StrongEtag);
    // The validator is kept with its quotes, as HTTP writes an entity tag; a weak tag would start
    // with W/ instead.
    EXPECT_TRUE((*record)->origin.validator.value.starts_with('"')) << (*record)->origin.validator.value;
    EXPECT_EQ((*record)->header_bytes.archive_size, archive_size_);
    // Checks the files on disk against the header kept in the record, without the archive. Two
    // files are expected, system/l2.exe and the empty .ini; the folder maps/ is not counted.
    auto compared = compare_install((*record)->header, (*record)->segments, install);
    ASSERT_TRUE(compared);
    EXPECT_EQ(compared->files, 2u);
    EXPECT_TRUE(compared->intact());
}

// The record describes the files one archive wrote: an unpack of another
// archive that begins writing and fails leaves none, as it leaves the mark.
TEST_F(InstallJobTest, AnUnpackThatFailsMidwayLeavesNoRecordOfTheEarlierArchive) {
    auto events = run_job(nginx_->url("/client.7z"), dir_.path());
    // The first install has to succeed and leave its record, or the absence checked at the end
    // would prove nothing.
    ASSERT_EQ(events.back(), InstallEvent(Done{}));
    ASSERT_TRUE(fs::exists(install_record_path(dir_.path())));

    // The packed bytes of the 5 MiB file damaged halfway: its CRC fails once written.
    std::string damaged = read_file(*root_ / "www" / "client.7z");
    // XOR with a non-zero value is sure to change the byte. Halfway through an archive of more
    // than 4 MiB lies packed data: a 7z file keeps its header at the end, so the header still
    // reads and the fault shows only during the unpack.
    damaged[damaged.size() / 2] ^= 0x55;
    write_file(*root_ / "www" / "damaged.7z", damaged);
    events = run_job(nginx_->url("/damaged.7z"), dir_.path());
    EXPECT_NE(failed_message(events).find("CRC mismatch"), std::string::npos) << failed_message(events);
    // The mark stays because writing had begun, so the folder, now a mix of two archives, is not
    // taken for a finished install.
    EXPECT_TRUE(unpack_incomplete(dir_.path()));
    EXPECT_FALSE(fs::exists(install_record_path(dir_.path())));
}

TEST_F(InstallJobTest, CacheFolderWithOtherFilesStays) {
    write_file(dir_ / ".launcher-cache" / "notes.txt", "mine");
    // This older file is larger than the new archive and has no resume record beside it. If the
    // download kept its bytes or its length, the archive would be wrong, so the Done below shows
    // that it was replaced.
    write_file(dir_ / ".launcher-cache" / "client.7z", std::string(20 * MiB, 'x'));
    auto events = run_job(nginx_->url("/client.7z"), dir_.path());
    ASSERT_EQ(events.back(), InstallEvent(Done{}));
    // The job removes its own archive, but the folder goes only when nothing else is in it; the
    // player's notes keep it in place.
    EXPECT_FALSE(fs::exists(dir_ / ".launcher-cache" / "client.7z"));
    EXPECT_EQ(read_file(dir_ / ".launcher-cache" / "notes.txt"), "mine");
}

// Each failure reports its whole chain, and the kind the screen turns into a
// sentence for the player; a job whose first request fails leaves no empty
// cache folder behind.
TEST_F(InstallJobTest, FailuresReportTheWholeChain) {
    // message_start is only a prefix, because some messages end in text from the system or the TLS
    // library. Only the untrusted certificate case sets options; the others take the default that
    // trusts the test CA.
    struct Case {
        const char* name;
        std::string url;
        fs::path install;
        std::string message_start;
        ErrorKind kind;
        bool cache_left;  // the cache folder holds a partial archive
        DownloadOptions options = trusting_test_ca();
    };
    // A folder cannot be created below a regular file, which makes the first case fail before any
    // request is sent.
    write_file(dir_ / "a-file", "x");
    write_file(dir_ / "cache-blocked" / ".launcher-cache", "a file where the cache goes");
    // The server announces 3000000 bytes and closes after 1000000, the two figures the expected
    // message repeats.
    const std::string short_url = scripted_->url("/short/3000000/1000000");
    // More than any disk here holds.
    constexpr std::uint64_t HUGE_ARCHIVE = 1ull << 50;
    // Each case installs into a folder of its own, so what one leaves behind cannot change the
    // next. The "no server" case uses a loopback port where nothing is expected to listen, so the
    // connection is refused without leaving the machine.
    const Case cases[] = {
        {"install folder", nginx_->url("/client.7z"), dir_ / "a-file" / "sub",
         "cannot create " + (dir_ / "a-file" / "sub").string() + ": ", ErrorKind::Other, false},
        {"cache folder", nginx_->url("/client.7z"), dir_ / "cache-blocked", "Not a directory (os error 20)",
         ErrorKind::Other, true},
        {"bad status", nginx_->url("/none.7z"), dir_ / "bad-status",
         "bad status from " + nginx_->url("/none.7z") + ": HTTP status 404", ErrorKind::NotFound, false},
        {"server error", scripted_->url("/status/503"), dir_ / "server-error",
         "bad status from " + scripted_->url("/status/503") + ": HTTP status 503", ErrorKind::Transient, false},
        {"no server", "https://127.0.0.1:1/client.7z", dir_ / "no-server", "requesting https://127.0.0.1:1/client.7z: ",
         ErrorKind::Unreachable, false},
        {"untrusted certificate", nginx_->url("/client.7z"), dir_ / "untrusted",
         "requesting " + nginx_->url("/client.7z") + ": ", ErrorKind::Insecure, false, DownloadOptions{}},
        {"short body", short_url, dir_ / "short", "download incomplete: got 1000000 of 3000000 bytes",
         ErrorKind::ConnectionLost, true},
        {"reset mid-body", scripted_->url("/reset/3000000/1000000"), dir_ / "reset",
         "connection dropped mid-download: ", ErrorKind::ConnectionLost, true},
        {"disk too small", scripted_->url("/bytes/" + std::to_string(HUGE_ARCHIVE)), dir_ / "small-disk",
         "not enough disk space in " + (dir_ / "small-disk" / ".launcher-cache").string() + ": the client needs ",
         ErrorKind::NoSpace, true},
        // Known from its first bytes: refused before the body is fetched.
        {"not an archive", nginx_->url("/page.html"), dir_ / "html",
         "the archive at " + nginx_->url("/page.html") + ": an HTML page, not a 7z archive", ErrorKind::NotAnArchive,
         false},
        {"no game in the client", nginx_->url("/nogame.7z"), dir_ / "no-game",
         "the client holds no system/l2.exe; nothing to play", ErrorKind::NotAnArchive, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture per case, so a line logged by an earlier case cannot satisfy the check for
        // this one.
        LogCapture log("launcher::install");
        auto events = run_job(c.url, c.install, JobControl{}, c.options);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), InstallEvent(Starting{}));
        // The same text must appear in the event and in the log, so the error chain is joined once
        // and not shortened for either reader.
        std::string message = failed_message(events);
        EXPECT_TRUE(message.starts_with(c.message_start)) << message;
        EXPECT_TRUE(log.contains("error install failed: " + message)) << message;
        ASSERT_TRUE(std::holds_alternative<Failed>(events.back()));
        const Failed& failed = std::get<Failed>(events.back());
        EXPECT_EQ(failed.kind, c.kind) << message;
        // The disk figures come with NoSpace and with no other kind, so the screen can rely on
        // them being there for that kind and absent elsewhere.
        EXPECT_EQ(failed.shortage.has_value(), c.kind == ErrorKind::NoSpace) << message;
        // This looks only at whether the path exists. In the "cache folder" case it is the
        // blocking file written above, not a folder with a partial archive, which is why that case
        // expects true.
        EXPECT_EQ(fs::exists(c.install / ".launcher-cache"), c.cache_left);
    }
    // A failed job leaves its partial archive for the next one to overwrite.
    EXPECT_EQ(fs::file_size(dir_ / "short" / ".launcher-cache" / "client.7z"), 1000000u);
    // The disk's figures go with the error, for the player's sentence.
    auto events = run_job(scripted_->url("/bytes/" + std::to_string(HUGE_ARCHIVE)), dir_ / "small-disk");
    const auto shortage = std::get<Failed>(events.back()).shortage;
    ASSERT_TRUE(shortage);
    // The need is the announced archive size to the byte, 2^50 = 1125899906842624, and not a
    // rounded figure.
    EXPECT_EQ(shortage->needed, HUGE_ARCHIVE);
    EXPECT_LT(shortage->free, HUGE_ARCHIVE);
    EXPECT_FALSE(shortage->at_least);
    // The client without the game is refused before the unpack writes: the
    // folder holds nothing that looks like an install.
    EXPECT_FALSE(fs::exists(dir_ / "no-game" / "readme.txt"));
    EXPECT_FALSE(fs::exists(dir_ / "no-game" / ".launcher-record"));
    EXPECT_FALSE(locate_game_exe(dir_ / "no-game"));
}

// What the first bytes or the header read ahead say no reader installs ends
// the job before the body: nothing but the probe and the header's reads is
// sent, and the message says what the file is.
TEST_F(InstallJobTest, WhatNoReaderInstallsIsRefusedAtTheHeaderBeforeTheBody) {
    // The packed file is 3 MiB of bytes that barely compress, so fetching a whole body would stand
    // out against the 1 MiB allowance checked below.
    const fs::path source = dir_ / "refused-source";
    write_tree(source, {{"system/l2.exe", pattern_bytes(3 * MiB, 7)}});
    const fs::path www = scripted_->www();
    // Stored without compression and cut into 1 MiB volumes, so volumes.7z.001 begins like a
    // normal archive while its start header points to a header beyond the end of that file.
    make_7z(source, www / "volumes.7z", "-mx0 -v1m");
    // The method is named in the archive's header, so the refusal needs no packed data.
    make_7z(source, www / "deflate64.7z", "-m0=Deflate64");
    make_7z(source, www / "whole.7z", "-mx1");
    // An empty archive as 7-Zip leaves it once every file is deleted: the
    // start header's CRC over twenty zero bytes.
    {
        // The first 8 bytes are the signature and the version. With the 4-byte CRC and the 20 zero
        // bytes they make a 32-byte start header that points to an empty header: 8 + 4 + 20 = 32.
        std::string empty = read_file(www / "whole.7z").substr(0, 8);
        empty += std::string("\x8D\x9B\xD5\x0F", 4) + std::string(20, '\0');
        write_file(www / "empty.7z", empty);
    }
    // A real archive follows the 60002 bytes in front, so a reader that searched for the signature
    // would find one. The answer must come from the first bytes instead.
    write_file(www / "sfx.7z", "MZ" + std::string(60000, '\0') + read_file(www / "whole.7z"));
    write_file(www / "page.7z", "<!DOCTYPE html>\n<html><body>" + std::string(70000, 'x') + "</body></html>\n");
    struct Case {
        const char* name;
        std::string says;
    };
    const Case cases[] = {
        {"volumes.7z.001", "the file ends before the archive's header: a part of a multi-volume archive"},
        {"empty.7z", "an empty 7z archive: it holds no files"},
        {"sfx.7z", "a Windows program (a self-extracting archive?), not a 7z archive"},
        {"page.7z", "an HTML page, not a 7z archive"},
        {"deflate64.7z",
         "packed with the Deflate64 method, which the launcher cannot unpack; repack with LZMA2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The options are part of the URL path: this server honours range requests and sends an
        // ETag, which lets the job read the header at the end of the file without the body.
        const std::string url = scripted_->url(std::string("/file/ranges,etag/") + c.name);
        const fs::path install = dir_ / ("refused-" + std::string(c.name));
        auto events = run_job(url, install);
        EXPECT_TRUE(failed_message(events).starts_with("the archive at " + url + ": " + c.says))
            << failed_message(events);
        // The count covers everything sent under this name, so it includes the probe and the
        // header reads. One MiB is left for the latter, against about 3 MiB of packed data in
        // sfx.7z and deflate64.7z.
        EXPECT_LE(scripted_->bytes_sent(c.name), PROBE_SIZE + MiB) << "the body was fetched";
        EXPECT_FALSE(fs::exists(install / ".launcher-cache" / "client.7z"));
    }
}

// The own reader's branch filters and byte swaps, unpacked behind the
// download: the files are the bytes 7-Zip packed. Words that look like
// calls to each processor come by chance in pseudo-random bytes, and 3 MiB
// cross the filter's buffer.
TEST_F(InstallJobTest, FilteredClientsInstallByteForByte) {
    const fs::path source = dir_ / "filtered-source";
    // 4099 is not a multiple of 2 or 4 (4 * 1024 + 3), so the swaps and the fixed-width filters
    // meet a tail they must pass through unchanged.
    write_tree(source, {{"system/l2.exe", pattern_bytes(3 * MiB, 11)}, {"system/odd.bin", pattern_bytes(4099, 12)}});
    for (const char* filter : {"ARM64", "RISCV", "ARM", "ARMT", "PPC", "SPARC", "IA64", "Swap2", "Swap4"}) {
        SCOPED_TRACE(filter);
        const std::string name = std::string("filtered-") + filter + ".7z";
        // The filter runs before LZMA2 when packing, so the reader has to decompress first and
        // then undo the filter.
        make_7z(source, scripted_->www() / name, std::string("-mf=") + filter + " -m0=LZMA2");
        const fs::path install = dir_ / ("filtered-" + std::string(filter));
        auto events = run_job(scripted_->url("/file/ranges,etag/" + name), install);
        ASSERT_FALSE(events.empty());
        // An assertion here ends the whole test, not just this round of the loop, so filters later
        // in the list are not tried after the first failure.
        ASSERT_EQ(events.back(), InstallEvent(Done{})) << failed_message(events);
        EXPECT_EQ(without_record(read_tree(install)), read_tree(source));
    }
}

// A folder the launcher may not write to (a read-only volume: root may write
// anywhere else) fails as AccessDenied, the kind the screen asks to choose
// another folder for.
TEST_F(InstallJobTest, AFolderThatCannotBeWrittenIsAccessDenied) {
    const fs::path locked = dir_ / "read-only";
    // The third argument mounts the disk read-only. Mounting needs rights that not every machine
    // gives the tests, hence the skip below.
    SmallDisk disk(locked, MiB, true);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a read-only tmpfs here";
    // One folder exists already and the other would have to be created, so the refusal comes at
    // different steps of the job and must still end in the same kind.
    for (const fs::path& install : {locked, locked / "quorvel"}) {
        SCOPED_TRACE(install.string());
        auto events = run_job(nginx_->url("/client.7z"), install);
        ASSERT_TRUE(std::holds_alternative<Failed>(events.back()));
        const Failed& failed = std::get<Failed>(events.back());
        EXPECT_EQ(failed.kind, ErrorKind::AccessDenied) << failed.message;
        EXPECT_NE(failed.message.find("Read-only file system"), std::string::npos) << failed.message;
    }
}

TEST_F(InstallJobTest, CancelDuringTheDownloadIsReportedAsCancelled) {
    LogCapture log("launcher::install");
    JobControl control;
    // The control is captured by copy and the cancel still reaches the job, because copies of a
    // JobControl share one flag.
    std::thread presser([control] {
        // Long enough for the request to reach the stall. The list below has no Downloading event,
        // so the cancel must also land before the first 1000 bytes are reported; a longer sleep
        // could let one in.
        std::this_thread::sleep_for(500ms);
        control.cancel();
    });
    auto options = trusting_test_ca();
    // Keeps the stalled read from timing out first, which would end the job with another error
    // than the cancel.
    options.read_timeout = 60s;
    auto events = run_job(scripted_->url("/stall/5000000/1000"), dir_.path(), control, options);
    // Joined before any check: a thread still joinable when it is destroyed ends the whole
    // process.
    presser.join();
    EXPECT_EQ(events, (std::vector<InstallEvent>{Starting{}, Failed{"Cancelled", ErrorKind::Cancelled}}));
    EXPECT_TRUE(log.contains("info install cancelled: cancelled"));
    // A cancel keeps the partial archive, as other failures in mid-body do, so a later job may use
    // it.
    EXPECT_TRUE(fs::exists(dir_ / ".launcher-cache" / "client.7z"));
}

// A client of about 20 MiB (incompressible), 7-Zip-made, published on the
// scripted server as `name` under the server's `options`.
std::uint64_t publish_big_client(const fs::path& tree, const fs::path& www, const std::string& name) {
    static std::once_flag made;
    // Packing 20 MiB takes time, so the client is built once per process. The folder is not
    // deleted between tests, since later ones copy from it.
    static TempDir* folder = new TempDir;
    std::call_once(made, [] {
        // The sizes add up to 20 MiB + 777 = 20972297 bytes.
        // ADiskTooSmallForTheUnpackedClientIsRefusedBeforeTheBody repeats this sum, so the two
        // must change together.
        write_tree(*folder / "client", {{"system/l2.exe", pattern_bytes(7 * MiB, 31)},
                                        {"data/maps.pak", pattern_bytes(9 * MiB + 777, 32)},
                                        {"data/sounds.pak", pattern_bytes(4 * MiB, 33)},
                                        {"system/config/empty.ini", ""}});
        make_7z(*folder / "client", *folder / "client.7z", "-mx1");
    });
    fs::create_directories(tree);
    // The caller gets its own copy of the tree to compare an install with, and the server gets the
    // archive under the caller's name, which keeps the byte counts of different tests apart.
    fs::copy(*folder / "client", tree, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::create_directories(www);
    fs::copy_file(*folder / "client.7z", www / name, fs::copy_options::overwrite_existing);
    return fs::file_size(www / name);
}

TEST_F(InstallJobTest, AContinuedArchiveThatFailsToUnpackIsFetchedOnceMoreFromItsStart) {
    const std::uint64_t size = publish_big_client(dir_ / "source", scripted_->www(), "damaged.7z");
    const std::string url = scripted_->url("/file/ranges,etag,drop=12000000/damaged.7z");
    const fs::path install = dir_ / "game";
    auto options = trusting_test_ca();
    options.retry_waits.clear();  // the drop ends the first job
    auto first = run_job(url, install, JobControl{}, options);
    ASSERT_TRUE(failed_message(first).starts_with("connection dropped mid-download")) << failed_message(first);

    // The bytes the record vouches for are damaged meanwhile.
    const fs::path archive = install / ".launcher-cache" / "client.7z";
    {
        // Opening for both reading and writing keeps the file's content; output alone would
        // truncate it. The length therefore still matches the record and the next job resumes. The
        // inner block closes the file, so the damage is on disk before that job starts.
        std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(2 * MiB);
        file << std::string(4096, '\x33');
    }
    // Made after the first job, so the messages checked below can only come from the second.
    LogCapture log("launcher::install");
    auto second = run_job(url, install, JobControl{}, options);
    ASSERT_EQ(second.back(), InstallEvent(Done{})) << failed_message(second);
    // The two messages show the path taken: the job first trusts the record and continues, then
    // the unpack fails on the damaged bytes and the archive is fetched whole. A fresh download
    // from the start would also end in Done.
    EXPECT_TRUE(log.contains("resuming at "));
    EXPECT_TRUE(log.contains("downloading the archive again from its first byte"));
    EXPECT_EQ(without_record(read_tree(install)), read_tree(dir_ / "source"));
    EXPECT_FALSE(fs::exists(install / ".launcher-cache"));
    // The first job's part, the continuation, and the whole archive once more.
    EXPECT_LE(scripted_->bytes_sent("damaged.7z"), 2 * size + 8 * MiB);
}

TEST_F(InstallJobTest, ADiskTooSmallForTheUnpackedClientIsRefusedBeforeTheBody) {
    const std::uint64_t size = publish_big_client(dir_ / "source", scripted_->www(), "small-disk.7z");
    fs::path small = dir_ / "small";
    // The archive and the unpacked client are about 20 MiB each, so 24 MiB has room for one and
    // not for both, about 40 MiB.
    SmallDisk disk(small, 24 * MiB);  // holds the archive, not the archive and the client
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    auto events = run_job(scripted_->url("/file/ranges,lastmod/small-disk.7z"), small / "game");
    const std::uint64_t unpacked = 7 * MiB + 9 * MiB + 777 + 4 * MiB;
    // Only Starting and Failed: a Downloading event in between would mean that the body had begun
    // to arrive.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events.front(), InstallEvent(Starting{}));
    ASSERT_TRUE(std::holds_alternative<Failed>(events.back()));
    const Failed& failed = std::get<Failed>(events.back());
    // A disk of 24 MiB reads "24.0 MB free", so one MB in these messages is 1048576 bytes. The
    // full figure also shows that nothing had been written to the disk when it was measured.
    EXPECT_EQ(failed.message, "not enough disk space in " + (small / "game").string() + ": the client needs " +
                                  format_bytes(size + unpacked) + " (" + format_bytes(size) + " to download, " +
                                  format_bytes(unpacked) + " unpacked), 24.0 MB free");
    EXPECT_EQ(failed.kind, ErrorKind::NoSpace);
    ASSERT_TRUE(failed.shortage.has_value());
    EXPECT_EQ(failed.shortage->needed, size + unpacked);
    EXPECT_LE(scripted_->bytes_sent("small-disk.7z"), PROBE_SIZE + MiB);
    EXPECT_FALSE(fs::exists(small / "game" / ".launcher-cache" / "client.7z"));
}

TEST_F(InstallJobTest, AnyErrorWithTheFlagSetIsCancelled) {
    LogCapture log("launcher::install");
    JobControl control;
    // Set before the job starts. The address gives a 404, which FailuresReportTheWholeChain sees
    // as NotFound; with the flag set, the same error must come out as a cancel, logged as info and
    // not as a failure.
    control.cancel();
    auto events = run_job(nginx_->url("/none.7z"), dir_.path(), control);
    EXPECT_EQ(events, (std::vector<InstallEvent>{Starting{}, Failed{"Cancelled", ErrorKind::Cancelled}}));
    EXPECT_TRUE(log.contains("info install cancelled: "));
    EXPECT_FALSE(log.contains("install failed"));
}

TEST_F(InstallJobTest, RunsToTheEndWhenNobodyListens) {
    // The receiver is moved into the inner block and destroyed there, so each send in the job
    // meets a closed channel and must not stop it.
    auto channel = make_event_channel();
    { EventReceiver gone = std::move(channel.receiver); }
    int repaints = 0;
    // run_install is called directly, not through a worker, and returns when the job is over, so
    // the counter can be read straight after it.
    run_install(InstallJob{nginx_->url("/client.7z"), dir_.path(), JobControl{},
                           ProgressSink(std::move(channel.sender), [&repaints] { ++repaints; }),
                           trusting_test_ca()});
    // One Starting, two Downloading, three Unpacking and one Done: 1 + 2 + 3 + 1 = 7. The repaint
    // is called even though no one receives the events.
    EXPECT_EQ(repaints, 7);
    EXPECT_EQ(read_file(dir_ / "system" / "l2.exe"), pattern_bytes(5 * MiB, 1));
}

// --- launcher-cli ---------------------------------------------------------------------

TEST(CliEvents, OneJsonObjectPerEvent) {
    // An unknown total is written as null, while "reconnect" is left out when there is none. The
    // largest total, 2^64 - 1, must keep all its digits, which a trip through a double would lose.
    // The wait of 4 seconds is written as 4000 ms. Expected texts are raw strings, so their
    // backslashes are part of the JSON.
    const std::pair<InstallEvent, const char*> cases[] = {
        {Starting{}, R"({"event":"Starting"})"},
        {Downloading{5, std::nullopt}, R"({"event":"Downloading","done":5,"total":null})"},
        {Downloading{5, 18446744073709551615ull}, R"({"event":"Downloading","done":5,"total":18446744073709551615})"},
        {Downloading{5, 9, Reconnect{2, 5, std::chrono::seconds(4)}},
         R"({"event":"Downloading","done":5,"total":9,"reconnect":{"try":2,"of":5,"wait_ms":4000}})"},
        {Unpacking{0, 7}, R"({"event":"Unpacking","done":0,"total":7})"},
        {Done{}, R"({"event":"Done"})"},
        {Failed{"bad \"x\"\n"}, R"({"event":"Failed","message":"bad \"x\"\n"})"},
    };
    for (const auto& [event, json] : cases) EXPECT_EQ(event_json(event), json);
}

// status is the exit code, 128 plus the signal number if a signal ended the process, or -1 if it
// had to be killed for taking too long. lines holds standard output, where the events go, and log
// holds standard error.
struct CliRun {
    int status = -1;
    std::vector<std::string> lines;
    std::string log;
};

// Starts launcher-cli with `args`, its standard output and error into the
// files named (or /dev/null); the caller waits for it.
pid_t start_cli(const std::vector<std::string>& args, const std::string& out = "/dev/null",
                const std::string& err = "/dev/null") {
    std::vector<std::string> argv{LAUNCHER_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        // Runs in the child only, so the test program keeps its own output.
        freopen(out.c_str(), "w", stdout);
        freopen(err.c_str(), "w", stderr);
        // execv needs a null-terminated array of writable char pointers. They point into the
        // strings of argv, which stay alive until the new program replaces this one.
        std::vector<char*> raw;
        for (auto& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        // Colour codes in the log could split the phrases the tests search for.
        setenv("NO_COLOR", "1", 1);
        execv(raw[0], raw.data());
        // Reached only if execv fails; 127 is what a shell reports for a command it cannot run.
        // _exit is used so that the child does not run the test program's exit handlers or flush
        // its buffers a second time.
        _exit(127);
    }
    return pid;
}

// Runs launcher-cli with its standard output and error in files; sends
// SIGTERM after `signal_after` when set.
CliRun run_cli(const std::vector<std::string>& args, std::optional<std::chrono::milliseconds> signal_after = {}) {
    TempDir out;
    pid_t pid = start_cli(args, (out / "stdout").string(), (out / "stderr").string());
    // The child has not been waited for yet, so its pid cannot have passed to another process,
    // even if it ended before the signal is sent.
    if (signal_after) {
        std::this_thread::sleep_for(*signal_after);
        kill(pid, SIGTERM);
    }
    CliRun run;
    int status = 0;
    // Polls up to 6000 times with 10 ms pauses, about a minute, so a hung program fails its test
    // instead of blocking the run.
    for (int i = 0; i < 6000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // An unhandled SIGTERM (15) would give 143, so a test can tell it from a cancel that
            // the program handled and ended with 1.
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // -1 is no real exit code, so it still means "not finished". The last waitpid blocks, which
    // collects the killed child. ADD_FAILURE is used because a fatal assertion cannot return from
    // a function that has a result.
    if (run.status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "launcher-cli did not finish";
    }
    std::string text = read_file(out / "stdout");
    // Splits at newlines and also keeps a last line that has none: "a\nb" and "a\nb\n" both give
    // two lines. When no newline is found, the count passed to substr is too large and is cut to
    // what is left.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        run.lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    run.log = read_file(out / "stderr");
    return run;
}

// Takes over the servers and archives of InstallJobTest; GoogleTest runs the inherited suite
// set-up again for this suite, so it gets its own servers.
class CliTest : public InstallJobTest {};

TEST_F(CliTest, InstallPrintsEveryEventAndExitsZero) {
    // The program runs as a process of its own, so it learns of the test CA through --ca-file
    // instead of through the options run_job passes.
    auto run = run_cli({"install", nginx_->url("/client.7z"), (dir_ / "game").string(), "--ca-file",
                        test_ca().ca_pem.string()});
    EXPECT_EQ(run.status, 0) << run.log;
    const std::string size = std::to_string(archive_size_);
    const std::string total = std::to_string(5 * MiB);
    // The same seven events as in InstallsTheClientAndCleansUp, one JSON object a line: 4194304 is
    // the 4 MiB step and 5242880 the 5 MiB total.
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

TEST_F(CliTest, RepairMendsTheInstallFromNginxAndPrintsItsEvents) {
    const std::string url = nginx_->url("/client.7z");
    const std::string game = (dir_ / "game").string();
    ASSERT_EQ(run_cli({"install", url, game, "--ca-file", test_ca().ca_pem.string()}).status, 0);
    // The file with all the content is removed and a file the archive does not know is added, so
    // the repair has something to fetch and something to leave alone.
    fs::remove(dir_ / "game" / "system" / "l2.exe");
    write_file(dir_ / "game" / "mine.txt", "the player's own");
    auto run = run_cli({"repair", url, game, "--ca-file", test_ca().ca_pem.string()});
    EXPECT_EQ(run.status, 0) << run.log;
    // Needed before lines[1] is read; a run that stopped early would otherwise be indexed past its
    // end.
    ASSERT_GE(run.lines.size(), 3u);
    EXPECT_EQ(run.lines.front(), R"({"event":"Starting"})");
    // The check counts the bytes the client should have, 5 MiB, though the file that holds them is
    // missing.
    EXPECT_EQ(run.lines[1], R"({"event":"Checking","done":0,"total":)" + std::to_string(5 * MiB) + "}");
    EXPECT_EQ(run.lines.back(), R"({"event":"Done"})");
    EXPECT_NE(run.log.find("repairing " + game), std::string::npos) << run.log;
    // A repair can fall back to a full install, which would leave the same tree; the missing
    // message shows that the folder was mended in place.
    EXPECT_EQ(run.log.find("installing the whole client"), std::string::npos) << run.log;
    auto tree = without_record(read_tree(dir_ / "game"));
    EXPECT_EQ(tree.erase("mine.txt"), 1u) << "the player's file stays";
    EXPECT_EQ(tree, read_tree(*root_ / "client"));

    // Three usage errors: an address that is not https, an address without a folder, and an
    // unknown option. They exit with 2, where a job that ran and failed exits with 1.
    EXPECT_EQ(run_cli({"repair", "http://127.0.0.1:1/client.7z", game}).status, 2);
    EXPECT_EQ(run_cli({"repair", url}).status, 2);
    EXPECT_EQ(run_cli({"repair", url, game, "--fast"}).status, 2);
}

// An install made from a list of servers keeps the one it came from and
// the list: `repair DIR` then asks the list, and mends in place from the
// server that answers, though the first is gone.
TEST_F(CliTest, TheRecordKeepsTheServerAndTheListThatRepairDirUses) {
    const std::string gone = "https://127.0.0.1:1/client.7z";
    const std::string mirror = nginx_->url("/client.7z");
    const std::string game = (dir_ / "game").string();
    const std::string ca = test_ca().ca_pem.string();
    // Nothing answers at the first address, so the install has to move on to the mirror to
    // succeed.
    auto installed = run_cli({"install", gone, game, "--ca-file", ca, "--mirror", mirror});
    ASSERT_EQ(installed.status, 0) << installed.log;
    auto record = read_install_record(dir_ / "game");
    ASSERT_TRUE(record && *record);
    // Two separate facts are kept: url is the server that delivered the archive, urls is the list
    // in the order given, including the one that did not answer.
    EXPECT_EQ((*record)->origin.url, mirror) << "the server the archive came from";
    EXPECT_EQ((*record)->origin.urls, (std::vector<std::string>{gone, mirror}));

    fs::remove(dir_ / "game" / "system" / "l2.exe");
    // Only the folder is named, so the addresses can come from nowhere but the record. The CA file
    // is passed again for this run.
    auto run = run_cli({"repair", game, "--ca-file", ca});
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_NE(run.log.find("asking the mirror " + mirror), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find("installing the whole client"), std::string::npos) << run.log;
    EXPECT_EQ(without_record(read_tree(dir_ / "game")), read_tree(*root_ / "client"));
}

TEST_F(CliTest, DownloadAndUnpackRunOneStepEach) {
    // The server sends no length, so the total is null and the only progress event comes with the
    // last of the 1000 bytes. This call also covers the --ca-file=PATH spelling.
    auto download = run_cli({"download", scripted_->url("/nolength/1000"), (dir_ / "a.7z").string(),
                             "--ca-file=" + test_ca().ca_pem.string()});
    EXPECT_EQ(download.status, 0) << download.log;
    EXPECT_EQ(download.lines, (std::vector<std::string>{R"({"event":"Downloading","done":1000,"total":null})",
                                                        R"({"event":"Done"})"}));

    auto unpack = run_cli({"unpack", (*root_ / "www" / "client.7z").string(), (dir_ / "out").string()});
    EXPECT_EQ(unpack.status, 0) << unpack.log;
    ASSERT_FALSE(unpack.lines.empty());
    EXPECT_EQ(unpack.lines.back(), R"({"event":"Done"})");
    // The tree is compared without taking a record out first, so a bare unpack must not write one:
    // it knows no server the archive came from.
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

    // Without --ca-file the test server's certificate is not trusted, so the install ends at its
    // first request, with Starting and Failed as its only lines.
    auto untrusted = run_cli({"install", nginx_->url("/client.7z"), (dir_ / "game").string()});
    EXPECT_EQ(untrusted.status, 1);
    ASSERT_EQ(untrusted.lines.size(), 2u);
    EXPECT_TRUE(untrusted.lines[1].starts_with(R"({"event":"Failed","message":"requesting )")) << untrusted.lines[1];
    EXPECT_NE(untrusted.log.find("install failed: requesting"), std::string::npos) << untrusted.log;

    auto missing = run_cli({"unpack", (dir_ / "none.7z").string(), (dir_ / "out").string()});
    EXPECT_EQ(missing.status, 1);
    // The missing archive is noticed before the unpack begins, so no progress line comes ahead of
    // the failure.
    EXPECT_EQ(missing.lines.size(), 1u);

    // A client without the game installs as nothing: the same failure as
    // under the window.
    auto no_game = run_cli({"install", nginx_->url("/nogame.7z"), (dir_ / "no-game").string(), "--ca-file",
                            test_ca().ca_pem.string()});
    EXPECT_EQ(no_game.status, 1);
    ASSERT_FALSE(no_game.lines.empty());
    EXPECT_EQ(no_game.lines.back(),
              R"({"event":"Failed","message":"the client holds no system/l2.exe; nothing to play"})");
    EXPECT_NE(no_game.log.find("install failed: the client holds no system/l2.exe; nothing to play"),
              std::string::npos)
        << no_game.log;
}

TEST_F(CliTest, UsageErrorsExitTwo) {
    // Each case must be refused while the arguments are read. Nothing answers at the addresses
    // used, so a command that got as far as its job would end with 1 instead of 2. A rate such as
    // 5M is valid for a download, so the last case fails only because unpack has no use for it.
    const std::vector<std::vector<std::string>> cases = {
        {"install"},
        {"install", "https://127.0.0.1:1/client.7z"},
        {"download", "a", "b", "c"},
        {"install", "https://127.0.0.1:1/client.7z", "dir", "--ca-file"},
        {"install", "https://127.0.0.1:1/client.7z", "dir", "--ca-file", "/nonexistent/ca.pem"},
        {"install", "https://127.0.0.1:1/client.7z", "dir", "--unknown"},
        {"unpack", "a.7z", "dir", "--ca-file", "x.pem"},
        {"install", "https://127.0.0.1:1/client.7z", "dir", "--limit-rate"},
        {"install", "https://127.0.0.1:1/client.7z", "dir", "--limit-rate", "5MB"},
        {"download", "https://127.0.0.1:1/client.7z", "file", "--limit-rate=0"},
        {"repair", "https://127.0.0.1:1/client.7z", "dir", "--mirror"},
        {"install", "https://127.0.0.1:1/client.7z", "dir", "--mirror", "http://127.0.0.1:2/client.7z"},
        {"unpack", "a.7z", "dir", "--limit-rate", "5M"},
    };
    for (const auto& args : cases) {
        auto run = run_cli(args);
        EXPECT_EQ(run.status, 2) << args.front() << " " << args.size();
        // Standard output carries events alone, so a usage error must leave it empty for a program
        // that reads it.
        EXPECT_TRUE(run.lines.empty());
    }
}

// An unpack that dies with its process: a FIFO in the install folder holds
// the second entry's write open until the process is killed, so the kill
// always lands mid-unpack, with the game executable already written.
TEST_F(CliTest, KilledUnpackLeavesTheFolderNotInstalledUntilAnInstallFinishes) {
    // The order of the entries matters: the executable is written whole before the unpack reaches
    // the entry that blocks.
    write_7z(R"({"coder": "copy", "entries": [{"name": "system/l2.exe", "kind": "file", "size": 100000},
                                              {"name": "data/blocker.dat", "kind": "file", "text": "data"}]})",
             *root_ / "www" / "blocked.7z");
    const fs::path game = dir_ / "game";
    fs::create_directories(game / "data");
    // Opening a FIFO for writing waits until someone opens it for reading, and no one does here,
    // so the unpack stops at this entry for as long as the process lives.
    ASSERT_EQ(mkfifo((game / "data" / "blocker.dat").c_str(), 0644), 0);

    pid_t pid =
        start_cli({"install", nginx_->url("/blocked.7z"), game.string(), "--ca-file", test_ca().ca_pem.string()});
    const fs::path exe = game / "system" / "l2.exe";
    std::error_code ec;
    // While the file does not exist, file_size returns the largest value its type holds, which is
    // not 100000, so the loop keeps waiting. It gives up after about a minute and the assertion
    // below reports it.
    for (int i = 0; i < 6000 && fs::file_size(exe, ec) != 100000; ++i) std::this_thread::sleep_for(10ms);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_EQ(fs::file_size(exe, ec), 100000u) << "the unpack never reached the second entry";

    // The next start finds no game there, by itself or beside the launcher.
    EXPECT_TRUE(fs::exists(unpack_mark_path(game)));
    EXPECT_FALSE(locate_game_exe(game));
    EXPECT_FALSE(locate_game_exe(dir_.path())) << "nor as a sub-folder of its parent";
    // Saved settings that name the executable itself are not enough: the file exists and has its
    // full size, yet the mark rules the folder out. The next line does the same for a folder
    // passed in beside the settings.
    EXPECT_FALSE(locate_game_at_start(LauncherConfig{game, exe}, std::nullopt).game_exe);
    EXPECT_FALSE(locate_game_at_start(LauncherConfig{dir_ / "elsewhere", std::nullopt}, game).game_exe);
    auto locate = run_cli({"locate", game.string()});
    EXPECT_EQ(locate.status, 1);
    EXPECT_TRUE(locate.lines.empty());
    EXPECT_NE(locate.log.find("the install in " + game.string() + " did not finish"), std::string::npos)
        << locate.log;

    // An install that finishes clears the mark.
    fs::remove(game / "data" / "blocker.dat");
    // With the FIFO removed, the entry can be written as a normal file; left in place, it would
    // block this run as well.
    auto again = run_cli({"install", nginx_->url("/blocked.7z"), game.string(), "--ca-file",
                          test_ca().ca_pem.string()});
    EXPECT_EQ(again.status, 0) << again.log;
    // The archive left by the killed run lay in this folder, so the finished install clears up
    // after both.
    EXPECT_FALSE(fs::exists(game / CACHE_DIR_NAME));
    EXPECT_EQ(locate_game_exe(game), exe);
    EXPECT_EQ(run_cli({"locate", game.string()}).status, 0);
}

// Killed mid-download, launcher-cli's next install continues from the
// record: the tree comes out byte-exact with little more than the archive
// sent in all.
TEST_F(CliTest, KilledDownloadThenRetryContinuesFromTheRecord) {
    const std::uint64_t size = publish_big_client(dir_ / "source", scripted_->www(), "killed.7z");
    // 8 MB/s: the kill lands mid-body.
    const std::string url = scripted_->url("/file/ranges,etag,rate=8000000/killed.7z");
    const fs::path game = dir_ / "game";
    const fs::path archive = game / ".launcher-cache" / "client.7z";
    pid_t pid = start_cli({"install", url, game.string(), "--ca-file", test_ca().ca_pem.string()});
    // Reports 0 while the file is missing. The error value of file_size is a huge number and would
    // end the wait below at once.
    auto on_disk = [&] {
        std::error_code ec;
        auto bytes = fs::file_size(archive, ec);
        return ec ? 0 : bytes;
    };
    // At 8000000 bytes a second the 10609216 bytes take about 1.3 seconds, and the archive of some
    // 20 MiB leaves more than a second for the kill. The odd amount keeps the kill off a round MiB
    // boundary.
    for (int i = 0; i < 6000 && on_disk() < 10 * MiB + 123456; ++i) std::this_thread::sleep_for(5ms);
    // SIGKILL cannot be handled, so the next run has only what was saved while the download was
    // going on.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    const std::uint64_t at_kill = on_disk();
    ASSERT_GE(at_kill, 10 * MiB) << "the download never got that far";
    ASSERT_LT(at_kill, size) << "the download was over before the kill";
    // The recorded length may be less than what is on disk, since the kill can fall between a
    // write and the next update of the record. The next run continues from the recorded length, so
    // the checks below use this number and not at_kill.
    const std::uint64_t recorded = read_resume_record(resume_record_path(archive)).value().value().length;

    auto again = run_cli({"install", url, game.string(), "--ca-file", test_ca().ca_pem.string()});
    EXPECT_EQ(again.status, 0) << again.log;
    ASSERT_GE(again.lines.size(), 2u);
    EXPECT_EQ(again.lines[1], R"({"event":"Downloading","done":)" + std::to_string(recorded) + R"(,"total":)" +
                                  std::to_string(size) + "}")
        << "the bar starts where the file was";
    EXPECT_NE(again.log.find("resuming at " + std::to_string(recorded) + " of " + std::to_string(size)),
              std::string::npos)
        << again.log;
    EXPECT_EQ(without_record(read_tree(game)), read_tree(dir_ / "source"));
    const std::uint64_t sent = scripted_->bytes_sent("killed.7z");
    // The 8 MiB allowance covers what the server had sent but the record did not yet hold, which
    // is sent twice. A download from the start would add the 10 MiB or more of the first run and
    // go over it.
    EXPECT_LE(sent, size + 8 * MiB);
    // Prints figures and checks nothing. The difference is taken in doubles because the unsigned
    // subtraction would wrap if less than the archive had been sent.
    std::printf("[ measure ] killed at %llu bytes on disk, %llu recorded: %llu bytes sent in all for a %llu-byte "
                "archive (%+.2f MiB)\n",
                static_cast<unsigned long long>(at_kill), static_cast<unsigned long long>(recorded),
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(size),
                (static_cast<double>(sent) - static_cast<double>(size)) / MiB);
}

// Ctrl-Z pauses the job: its connection closed and the record kept, the
// process stopped as a shell expects, and alive; SIGCONT (fg) resumes it
// from where the file got to, with no byte asked for twice.
TEST_F(CliTest, SigtstpPausesTheDownloadAndSigcontResumesIt) {
    const std::uint64_t size = publish_big_client(dir_ / "source", scripted_->www(), "paused.7z");
    const std::string url = scripted_->url("/file/ranges,etag,rate=8000000/paused.7z");
    const fs::path file = dir_ / "paused.7z";
    TempDir out;
    // A limit above the server's rate and a mirror that is never needed
    // change nothing here.
    pid_t pid = start_cli({"download", url, file.string(), "--ca-file", test_ca().ca_pem.string(), "--limit-rate",
                           "64M", "--mirror", scripted_->url("/file/ranges,lastmod/paused.7z")},
                          (out / "stdout").string(), (out / "stderr").string());
    auto on_disk = [&] {
        std::error_code ec;
        auto bytes = fs::file_size(file, ec);
        return ec ? 0 : bytes;
    };
    // The process state letter of /proc/PID/stat: T when stopped.
    auto state = [&] {
        // The program name stands in brackets in this file and may itself hold spaces or brackets,
        // so the search is for the last one. In "123 (name) T 1" the state letter is two places
        // after it. An unreadable file gives '?'.
        const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
        const auto close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
    };
    // Waits until 4 MiB have arrived, so the pause falls inside the body and there is something
    // for the record to hold.
    for (int i = 0; i < 6000 && on_disk() < 4 * MiB; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_LT(on_disk(), size) << "the download was over before the pause";

    // Unlike SIGSTOP, SIGTSTP can be handled, which gives the program time to close its connection
    // and save the record before it stops. That is why the state is polled, for up to about 10
    // seconds.
    kill(pid, SIGTSTP);
    for (int i = 0; i < 2000 && state() != 'T'; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(state(), 'T') << "stopped, as after a Ctrl-Z";
    // Signal 0 delivers nothing and only tests whether the process exists.
    EXPECT_EQ(kill(pid, 0), 0) << "and alive";
    const auto record = read_resume_record(resume_record_path(file));
    ASSERT_TRUE(record && *record) << "the record is kept";
    const std::uint64_t held = (*record)->length;
    EXPECT_GT(held, 0u);
    // A pause is orderly, so file and record must agree to the byte; after a kill the record may
    // lag behind the file.
    EXPECT_EQ(on_disk(), held) << "what arrived is in the file and the record";

    kill(pid, SIGCONT);
    int status = 0;
    for (int i = 0; i < 6000 && waitpid(pid, &status, WNOHANG) != pid; ++i) std::this_thread::sleep_for(10ms);
    const std::string log = read_file(out / "stderr");
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), 0) << log;
    EXPECT_EQ(read_file(file), read_file(scripted_->www() / "paused.7z")) << "byte-exact";
    // The logged byte must be the recorded length read while the process was stopped, which ties
    // the message, the record and the file together.
    EXPECT_NE(log.find("paused at byte " + std::to_string(held)), std::string::npos) << log;
    // The request after the pause starts where the record stood.
    const auto responses = scripted_->responses("paused.7z");
    ASSERT_GE(responses.size(), 2u);
    // An open-ended range from the recorded length asks for the rest of the file and nothing
    // before it.
    EXPECT_EQ(responses.back().range, "bytes=" + std::to_string(held) + "-");
    std::uint64_t fetched_twice = 0;
    for (std::size_t i = 0; i + 1 < responses.size(); ++i) {
        // Leaves out responses to requests without a range and those for the first 32 bytes, which
        // do not belong to the body's transfer.
        if (!responses[i].range.starts_with("bytes=") || responses[i].range.ends_with("-31")) continue;
        const std::uint64_t begin = std::stoull(responses[i].range.substr(6));
        // Counts what a response sent beyond the pause point. With a start of 0, 6000000 bytes
        // sent and 5500000 held, 500000 were on their way and get sent again. The comparison first
        // keeps the unsigned subtraction from wrapping. The sum is only printed, not checked.
        if (begin + responses[i].body_bytes > held) fetched_twice += begin + responses[i].body_bytes - held;
    }
    std::printf("[ measure ] paused at %llu of %llu bytes: %llu bytes the server had sent past it, asked for "
                "again from byte %llu\n",
                static_cast<unsigned long long>(held), static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(fetched_twice), static_cast<unsigned long long>(held));
}

TEST_F(CliTest, SigtermCancelsTheJob) {
    // The server stalls after 1000 bytes, so the job is still waiting when the signal comes at 700
    // ms.
    auto run = run_cli({"install", scripted_->url("/stall/5000000/1000"), (dir_ / "game").string(), "--ca-file",
                        test_ca().ca_pem.string()},
                       700ms);
    // Exit code 1 and not 143: the program handles the signal, cancels the job and ends in the
    // normal way, which lets it print its last event.
    EXPECT_EQ(run.status, 1) << run.log;
    // The 1000 bytes that came before the stall are handed on after the
    // progress interval, so they may be reported before the signal; nothing
    // else may be.
    auto lines = run.lines;
    // Removes the line if it is there and does nothing if it is not, so both timings lead to the
    // same list below.
    std::erase(lines, R"({"event":"Downloading","done":1000,"total":5000000})");
    EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"Starting"})",
                                               R"({"event":"Failed","message":"Cancelled"})"}));
    EXPECT_NE(run.log.find("install cancelled: cancelled"), std::string::npos) << run.log;
}

}  // namespace

}  // namespace launcher
