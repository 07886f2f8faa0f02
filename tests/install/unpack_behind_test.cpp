// The unpack behind the download: a whole install job against the scripted
// server, whose body is held back before its last bytes (or cut off, or
// served without ranges), with 7-Zip-made archives.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "install/install.h"
#include "unpack/unpack_mark.h"
#include "record/install_record.h"
#include "net/resume_record.h"
#include "sevenz/archive.h"
#include "support/installer_support.h"
#include "support/job_run.h"
#include "support/log_capture.h"

namespace launcher {

namespace {

using namespace installer_test;
using namespace std::chrono_literals;

// Collects a job's events until its terminal one; `watch` runs on this
// thread meanwhile, between the events.
std::vector<InstallEvent> run_job(InstallJob job, const std::function<void()>& watch = {}) {
    return run_to_last_event(std::move(job), {.meanwhile = watch}).events;
}

std::string failed_message(const std::vector<InstallEvent>& events) {
    if (events.empty() || !std::holds_alternative<Failed>(events.back())) return "<no Failed event>";
    return std::get<Failed>(events.back()).message;
}

// Every Downloading comes before every Unpacking; the first Unpacking's
// count, the last's, and that the counts never go back.
struct EventShape {
    bool ordered = true;
    std::optional<std::uint64_t> first_unpacked;
    std::optional<Unpacking> last_unpacking;
    bool monotonic = true;
};
EventShape shape_of(const std::vector<InstallEvent>& events) {
    EventShape shape;
    for (const InstallEvent& event : events) {
        if (std::holds_alternative<Downloading>(event) && shape.first_unpacked) shape.ordered = false;
        if (const auto* unpacking = std::get_if<Unpacking>(&event)) {
            if (!shape.first_unpacked) shape.first_unpacked = unpacking->done;
            if (shape.last_unpacking && unpacking->done < shape.last_unpacking->done) shape.monotonic = false;
            shape.last_unpacking = *unpacking;
        }
    }
    return shape;
}

std::map<std::string, std::string> without_record(std::map<std::string, std::string> tree) {
    EXPECT_EQ(tree.erase(std::string(INSTALL_RECORD_NAME)), 1u) << "no install record";
    return tree;
}

class UnpackBehindTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir;
        // Four text files of 3 MiB, the game, an empty file, random bytes: with a 256 KiB
        // dictionary 7-Zip on 4 threads restarts every 1 MiB of output.
        std::map<std::string, std::string> files;
        for (unsigned i = 0; i < 4; ++i) files["data/part" + std::to_string(i) + ".txt"] = text_bytes(3 * MiB, i + 1);
        files["system/l2.exe"] = text_bytes(MiB + 123, 9);
        // Bytes LZMA cannot pack: blocks of stored chunks, where a decoder
        // starts at a stored chunk.
        files["data/zz.pak"] = pattern_bytes(2 * MiB + 5, 3);
        files["system/config/empty.ini"] = "";
        write_tree(*root_ / "client", files);
        tree_ = new std::map<std::string, std::string>(read_tree(*root_ / "client"));
        server_ = new ScriptedServer;
        make_7z(*root_ / "client", server_->www() / "client.7z", "-mx5 -md=256k -mmt=4");
        // The same on one thread: one LZMA2 segment, no restart where the
        // plan expects them.
        make_7z(*root_ / "client", server_->www() / "one-thread.7z", "-mx5 -md=256k -mmt=1");
        // A coder only libarchive decodes.
        make_7z(*root_ / "client", server_->www() / "bzip2.7z", "-m0=BZip2");
        // The game grown to 4 MiB and added afterwards, in a folder of its
        // own (BCJ, as 7-Zip packs executables) at the archive's end, which
        // decodes as one task longer than any segment of the others.
        files.erase("system/l2.exe");
        write_tree(*root_ / "big-exe-data", files);
        make_7z(*root_ / "big-exe-data", server_->www() / "big-exe.7z", "-mx5 -md=256k -mmt=4");
        write_tree(*root_ / "big-exe-game", {{"system/l2.exe", text_bytes(4 * MiB + 321, 9)}});
        make_7z(*root_ / "big-exe-game", server_->www() / "big-exe.7z", "-m0=BCJ -m1=LZMA2:d=256k -mmt=4");
        files["system/l2.exe"] = text_bytes(4 * MiB + 321, 9);
        write_tree(*root_ / "big-exe", files);
        big_exe_tree_ = new std::map<std::string, std::string>(read_tree(*root_ / "big-exe"));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete big_exe_tree_;
        delete tree_;
        delete root_;
    }

    static std::uint64_t size_of(const std::string& name) { return fs::file_size(server_->www() / name); }

    InstallJob job(const std::string& options, const std::string& name, JobControl control = {}) {
        InstallJob job{server_->url("/file/" + options + "/" + name), install_, control, ProgressSink(EventSender{}),
                       trusting_test_ca()};
        job.download.retry_waits.clear();
        // The test's archives are smaller than an install's usual least.
        job.unpack_behind_from = 64 * 1024;
        return job;
    }

    // Whether the first text file is there whole, as the client has it.
    bool first_file_whole() const {
        const fs::path path = install_ / "data" / "part0.txt";
        std::error_code ec;
        if (fs::file_size(path, ec) != 3 * MiB || ec) return false;
        return read_file(path) == tree_->at("data/part0.txt");
    }

    static TempDir* root_;
    static std::map<std::string, std::string>* tree_;
    static std::map<std::string, std::string>* big_exe_tree_;
    static ScriptedServer* server_;
    TempDir dir_;
    fs::path install_ = dir_ / "game";
};
TempDir* UnpackBehindTest::root_ = nullptr;
std::map<std::string, std::string>* UnpackBehindTest::tree_ = nullptr;
std::map<std::string, std::string>* UnpackBehindTest::big_exe_tree_ = nullptr;
ScriptedServer* UnpackBehindTest::server_ = nullptr;

TEST_F(UnpackBehindTest, FilesAreWrittenBeforeTheLastByteArrives) {
    LogCapture log("launcher::install");
    const std::uint64_t size = size_of("client.7z");
    const std::string options = "ranges,etag,hold=" + std::to_string(size - 4096);
    const fs::path archive = install_ / ".launcher-cache" / "client.7z";
    bool seen = false;
    bool released = false;
    std::chrono::steady_clock::time_point seen_at;
    std::uint64_t archive_then = 0;
    bool marked_then = false;
    auto events = run_job(job(options, "client.7z"), [&] {
        if (released) return;
        if (!seen) {
            if (!first_file_whole()) return;
            seen = true;
            seen_at = std::chrono::steady_clock::now();
            archive_then = fs::file_size(archive);
            marked_then = unpack_incomplete(install_);
        }
        // The body stays held a while longer: the unpack's progress goes out
        // at most four times a second (or every 4 MiB), and the bar after the
        // download starts from the last count it sent; on a loaded machine the
        // first file can be whole before any count was sent.
        if (std::chrono::steady_clock::now() - seen_at < 1s) return;
        released = true;
        server_->release("client.7z");
    });
    ASSERT_TRUE(seen) << "the first file was not written while the body was held back";
    EXPECT_LT(archive_then, size);
    EXPECT_TRUE(marked_then) << "not under the unpack mark";
    ASSERT_EQ(events.back(), InstallEvent(Done{})) << failed_message(events);
    EXPECT_TRUE(log.contains("unpacking behind the download, from byte 0 of " + std::to_string(size)));

    // Downloading until the body is whole, then Unpacking from what was
    // written meanwhile.
    const EventShape shape = shape_of(events);
    EXPECT_TRUE(shape.ordered);
    EXPECT_TRUE(shape.monotonic);
    ASSERT_TRUE(shape.first_unpacked);
    EXPECT_GE(*shape.first_unpacked, 2 * MiB);
    const std::uint64_t total = 15 * MiB + 128;
    EXPECT_EQ(shape.last_unpacking, (Unpacking{total, total}));
    auto last_download = std::find_if(events.rbegin(), events.rend(),
                                      [](const InstallEvent& e) { return std::holds_alternative<Downloading>(e); });
    ASSERT_NE(last_download, events.rend());
    EXPECT_EQ(*last_download, InstallEvent(Downloading{size, size}));

    EXPECT_EQ(without_record(read_tree(install_)), *tree_);
    EXPECT_FALSE(unpack_incomplete(install_));
    EXPECT_FALSE(fs::exists(install_ / ".launcher-cache"));
}

TEST_F(UnpackBehindTest, CancelStopsTheDownloadAndTheUnpack) {
    LogCapture log("launcher::install");
    JobControl control;
    const std::uint64_t size = size_of("client.7z");
    // Its own options, so that its hold is its own (the server holds each
    // OPTIONS/NAME once); the server ignores the unknown word.
    const std::string options = "ranges,etag,hold=" + std::to_string(size - 4096) + ",cancelled";
    bool cancelled = false;
    auto events = run_job(job(options, "client.7z", control), [&] {
        if (cancelled || !first_file_whole()) return;
        cancelled = true;
        control.cancel();
    });
    server_->release("client.7z");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(events.back(), InstallEvent(Failed{"Cancelled", ErrorKind::Cancelled}));
    EXPECT_FALSE(shape_of(events).first_unpacked) << "no Unpacking before the body is whole";
    // What was unpacked stays, not installed; the partial archive stays for
    // the next attempt.
    EXPECT_TRUE(unpack_incomplete(install_));
    EXPECT_TRUE(first_file_whole());
    EXPECT_LT(fs::file_size(install_ / ".launcher-cache" / "client.7z"), size);
    EXPECT_FALSE(fs::exists(install_ / INSTALL_RECORD_NAME));
}

TEST_F(UnpackBehindTest, ADropLeavesWhatWasUnpackedAndTheNextInstallContinues) {
    // A name of its own, for the count of the bytes the server sent of it.
    fs::copy_file(server_->www() / "client.7z", server_->www() / "dropped.7z", fs::copy_options::overwrite_existing);
    const std::uint64_t size = size_of("dropped.7z");
    const std::uint64_t drop = size * 3 / 4;
    const std::string options = "ranges,etag,hold=" + std::to_string(drop - 1) + ",drop=" + std::to_string(drop);
    bool released = false;
    auto first = run_job(job(options, "dropped.7z"), [&] {
        if (released || !first_file_whole()) return;
        released = true;
        server_->release("dropped.7z");
    });
    ASSERT_TRUE(released);
    ASSERT_TRUE(failed_message(first).starts_with("connection dropped mid-download")) << failed_message(first);
    EXPECT_TRUE(unpack_incomplete(install_));
    EXPECT_TRUE(first_file_whole());

    // The drop and the hold happen once: the next install runs through.
    LogCapture log("launcher::install");
    auto second = run_job(job(options, "dropped.7z"));
    ASSERT_EQ(second.back(), InstallEvent(Done{})) << failed_message(second);
    EXPECT_TRUE(log.contains("resuming at "));
    EXPECT_TRUE(log.contains("unpacking behind the download, from byte "));
    EXPECT_FALSE(log.contains("unpacking behind the download, from byte 0 "));
    EXPECT_TRUE(shape_of(second).ordered);
    EXPECT_EQ(without_record(read_tree(install_)), *tree_);
    EXPECT_FALSE(unpack_incomplete(install_));
    // The first job's part and the rest, each byte once.
    EXPECT_LE(server_->bytes_sent("dropped.7z"), size + 2 * MiB);
}

// The folder that decodes as one long task (the game's, last in the archive)
// is fetched before the rest of the body; a drop inside it leaves a record
// of the part that arrived, and the next install fetches only what is
// missing, unpacking behind that download again.
TEST_F(UnpackBehindTest, TheOneLongTaskIsFetchedFirstAndADropInItIsResumed) {
    const std::string name = "big-exe.7z";
    const std::uint64_t size = size_of(name);
    auto source = sevenz::FileSource::open(server_->www() / name);
    ASSERT_TRUE(source);
    auto header = sevenz::read_header(**source);
    ASSERT_TRUE(header) << header.error().chain();
    const auto exe = std::ranges::find(header->entries, std::string("system/l2.exe"), &sevenz::Entry::name);
    ASSERT_NE(exe, header->entries.end());
    const auto& folder = header->folders[exe->folder];
    const std::uint64_t begin = sevenz::SIGNATURE_HEADER_SIZE + header->pack_offsets[folder.first_pack_stream];
    const std::uint64_t end = begin + sevenz::folder_packed_size(*header, exe->folder);
    ASSERT_GT(begin, 4 * MiB) << "7-Zip puts the game's folder after the data";
    ASSERT_EQ(end + 4096 > size, true) << "and it ends near the archive's end";

    const std::uint64_t drop = begin + (end - begin) / 2;
    const std::string options = "ranges,etag,drop=" + std::to_string(drop);
    LogCapture log("launcher::install");
    auto first = run_job(job(options, name));
    ASSERT_TRUE(failed_message(first).starts_with("connection dropped mid-download")) << failed_message(first);
    EXPECT_TRUE(log.contains("fetching folder " + std::to_string(exe->folder) + " (bytes " + std::to_string(begin) +
                             "-" + std::to_string(end) + ") before the rest of the body"));
    const auto responses = server_->responses(name);
    ASSERT_FALSE(responses.empty());
    EXPECT_EQ(responses.back().range, "bytes=" + std::to_string(begin) + "-" + std::to_string(end - 1))
        << "the first body request is the game's folder";
    const auto record = read_resume_record(resume_record_path(install_ / ".launcher-cache" / "client.7z"));
    ASSERT_TRUE(record && *record) << "a record of what arrived";
    EXPECT_EQ((*record)->length, 0u);
    ASSERT_EQ((*record)->also.size(), 1u);
    EXPECT_EQ((*record)->also[0].begin, begin);
    EXPECT_LE((*record)->also[0].end, drop);
    EXPECT_TRUE(unpack_incomplete(install_));

    const std::uint64_t sent_before = server_->bytes_sent(name);
    const std::size_t responses_before = responses.size();
    auto second = run_job(job(options, name));
    ASSERT_EQ(second.back(), InstallEvent(Done{})) << failed_message(second);
    EXPECT_EQ(without_record(read_tree(install_)), *big_exe_tree_);
    EXPECT_FALSE(unpack_incomplete(install_));
    EXPECT_FALSE(fs::exists(install_ / ".launcher-cache"));
    // The rest of the game's folder, then the archive in order around it.
    std::vector<std::string> asked;
    const auto all = server_->responses(name);
    for (std::size_t i = responses_before; i < all.size(); ++i) {
        // The header read ahead asks up to the archive's last byte; the body's
        // last range asks for the rest ("bytes=N-").
        const bool header_read = all[i].range.ends_with("-" + std::to_string(size - 1));
        if (all[i].range.starts_with("bytes=") && all[i].body_bytes > 4096 && !header_read)
            asked.push_back(all[i].range);
    }
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked[0], "bytes=" + std::to_string((*record)->also[0].end) + "-" + std::to_string(end - 1));
    EXPECT_EQ(asked[1], "bytes=0-" + std::to_string(begin - 1));
    EXPECT_LE(server_->bytes_sent(name) - sent_before, size - ((*record)->also[0].end - begin) + MiB)
        << "what arrived the first time is not fetched again";
}

// Where the unpack cannot run behind the download, it runs after it: the
// same tree, the same events as before.
struct AfterCase {
    const char* name;
    const char* options;
    const char* archive;
    const char* log;  // what the log says of it
};

class UnpackAfterTest : public UnpackBehindTest, public ::testing::WithParamInterface<AfterCase> {};

TEST_P(UnpackAfterTest, TheUnpackFollowsTheDownload) {
    const AfterCase& c = GetParam();
    LogCapture log("launcher::install");
    auto events = run_job(job(c.options, c.archive));
    ASSERT_EQ(events.back(), InstallEvent(Done{})) << failed_message(events);
    if (*c.log) {
        EXPECT_TRUE(log.contains(c.log)) << c.name;
    } else {
        EXPECT_FALSE(log.contains("unpacking behind the download")) << c.name;
    }
    const EventShape shape = shape_of(events);
    EXPECT_TRUE(shape.ordered) << c.name;
    EXPECT_TRUE(shape.monotonic) << c.name;
    EXPECT_EQ(shape.first_unpacked, 0u) << c.name;
    EXPECT_EQ(without_record(read_tree(install_)), *tree_) << c.name;
    EXPECT_FALSE(unpack_incomplete(install_)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnpackAfterTest,
    ::testing::Values(AfterCase{"no_ranges", "-", "client.7z", ""},
                      AfterCase{"libarchive", "ranges,etag", "bzip2.7z", "the archive needs another reader"},
                      // Every cut fails; whichever task asks first names its own.
                      AfterCase{"no_restarts", "ranges,etag", "one-thread.7z",
                                "does not restart its LZMA2 dictionary at byte "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace launcher
