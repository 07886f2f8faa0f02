// A new version of the client published while an install runs, against the
// scripted HTTPS server holding the body at a byte and then dropping the
// connection there (the header read ahead is never held): the next request names the version begun (If-Range) and
// gets the new archive whole. Whether the unpack behind the download had
// written part of the older version or all of it, and whether the job goes
// on or is cancelled and a later one finishes, the folder ends as a fresh
// install of the new archive leaves it: nothing of the older version stays.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "install/install.h"
#include "record/install_record.h"
#include "sevenz/archive.h"
#include "support/installer_support.h"
#include "support/job_run.h"
#include "support/log_capture.h"
#include "unpack/unpack_mark.h"

namespace launcher {

namespace {

using namespace installer_test;
using namespace std::chrono_literals;

using Tree = std::map<std::string, std::string>;

// Words LZMA packs into chunks of its own, so that 7-Zip on 4 threads makes
// several blocks that the unpack behind decodes as they arrive.
std::string words(std::size_t size, unsigned seed) {
    static const char* const WORDS[] = {"quorvel", "launcher", "archive", "map", "sound", "the", "of", "client"};
    std::string text;
    std::uint32_t state = seed * 2654435761u + 11;
    while (text.size() < size) {
        state = state * 1664525u + 1013904223u;
        text += WORDS[(state >> 20) % std::size(WORDS)];
        text += ' ';
        if ((state >> 12) % 5 == 0) text += std::to_string(state % 100000);
    }
    text.resize(size);
    return text;
}

// The older version's first file is one the new one has no more. The many
// small files make a header long enough that the data's last reads end
// before it.
Tree old_client() {
    Tree tree{{"data/aa-old.txt", words(MiB, 1)}, {"system/l2.exe", words(MiB + 17, 2)}};
    for (unsigned i = 0; i < 3; ++i) tree["data/part" + std::to_string(i) + ".txt"] = words(3 * MiB, 10 + i);
    for (unsigned i = 0; i < 3000; ++i) tree[fmt::format("data/notes/note-{:04}-{}.txt", i, i * 7919 % 10007)] = "";
    return tree;
}

Tree new_client() {
    Tree tree = old_client();
    tree.erase("data/aa-old.txt");
    tree["data/part1.txt"] = words(3 * MiB, 77);
    tree["data/zz-new.txt"] = words(MiB / 2, 99);
    return tree;
}

// A tree's names, each with its size and a hash of its bytes: what the
// checks compare, and short enough to read when one fails.
std::map<std::string, std::string> summary(const Tree& tree) {
    std::map<std::string, std::string> names;
    for (const auto& [name, bytes] : tree)
        names[name] = fmt::format("{} bytes, hash {:x}", bytes.size(), std::hash<std::string>{}(bytes));
    return names;
}

std::map<std::string, std::string> without_record(Tree tree) {
    EXPECT_EQ(tree.erase(std::string(INSTALL_RECORD_NAME)), 1u) << "no install record";
    return summary(tree);
}

bool holds(const fs::path& dir, const Tree& files) {
    for (const auto& [name, bytes] : files) {
        std::error_code ec;
        if (fs::file_size(dir / name, ec) != bytes.size() || ec || read_file(dir / name) != bytes) return false;
    }
    return true;
}

// Where the archive's data ends: past it lie only the (packed) header.
std::uint64_t data_end(const fs::path& archive) {
    auto source = sevenz::FileSource::open(archive);
    EXPECT_TRUE(source);
    auto header = sevenz::read_header(**source);
    EXPECT_TRUE(header) << header.error().chain();
    std::uint64_t end = 0;
    for (std::uint32_t f = 0; f < header->folders.size(); ++f)
        end = std::max(end, sevenz::folder_packed_offset(*header, f) + sevenz::folder_packed_size(*header, f));
    return end;
}

class NewVersionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir;
        server_ = new ScriptedServer;
        write_tree(*root_ / "old", old_client());
        write_tree(*root_ / "new", new_client());
        make_7z(*root_ / "old", *root_ / "old.7z", "-mx5 -md=256k -mmt=4");
        make_7z(*root_ / "new", *root_ / "new.7z", "-mx5 -md=256k -mmt=4");
    }
    static void TearDownTestSuite() {
        delete server_;
        delete root_;
    }

    // The older version published as `name`, its body held at `at` and,
    // once let go, dropped there.
    std::string publish_old(const std::string& name, std::uint64_t at) {
        fs::copy_file(*root_ / "old.7z", server_->www() / name, fs::copy_options::overwrite_existing);
        return server_->url("/file/ranges,etag,thendrop,hold=" + std::to_string(at) + "/" + name);
    }
    // The new version in its place, as a publish by rename does it.
    void publish_new(const std::string& name) {
        fs::copy_file(*root_ / "new.7z", server_->www() / (name + ".next"), fs::copy_options::overwrite_existing);
        fs::rename(server_->www() / (name + ".next"), server_->www() / name);
    }

    JobRun install(const std::string& url, JobControl control, std::function<void()> meanwhile = {}) {
        InstallJob job{url, install_, control, ProgressSink(EventSender{}), trusting_test_ca()};
        job.download.retry_waits = {100ms};
        // A real clock, so that the bytes before a hold reach the file (and
        // the unpack behind it) while the server is silent.
        job.download.progress_clock = steady_now;
        job.unpack_behind_from = 64 * 1024;
        return run_to_last_event(std::move(job), {.limit = 90s, .meanwhile = std::move(meanwhile)});
    }

    // The folder is what a fresh install of the new archive leaves.
    void expect_new_client() {
        EXPECT_EQ(without_record(read_tree(install_)), summary(read_tree(*root_ / "new")));
        EXPECT_FALSE(unpack_incomplete(install_));
        auto record = read_install_record(install_);
        ASSERT_TRUE(record && *record) << "an install record";
        // The record is of the new archive: its names and sizes.
        std::map<std::string, std::uint64_t> recorded;
        for (const sevenz::Entry& entry : (*record)->header.entries) {
            if (!entry.is_folder) recorded[entry.name] = entry.size;
        }
        std::map<std::string, std::uint64_t> sizes;
        for (const auto& [name, bytes] : new_client()) sizes[name] = bytes.size();
        EXPECT_EQ(recorded, sizes);
    }

    static TempDir* root_;
    static ScriptedServer* server_;
    TempDir dir_;
    fs::path install_ = dir_ / "game";
};
TempDir* NewVersionTest::root_ = nullptr;
ScriptedServer* NewVersionTest::server_ = nullptr;

std::string last_text(const JobRun& run) {
    if (!run.last()) return "<no end>";
    if (auto* failed = std::get_if<Failed>(run.last())) return failed->message;
    return "Done";
}

// Published while the unpack behind the download had written some of the
// older version's files, or all of them (the body held only in the header,
// which the unpack does not need).
TEST_F(NewVersionTest, TheInstallEndsWithTheNewClientAlone) {
    struct Case {
        const char* name;
        bool all_unpacked;  // the hold lies past the packed streams
    };
    for (const Case c : {Case{"some-unpacked.7z", false}, Case{"all-unpacked.7z", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install_);
        const std::uint64_t size = fs::file_size(*root_ / "old.7z");
        const std::uint64_t at = c.all_unpacked ? (data_end(*root_ / "old.7z") + size) / 2 : size * 3 / 4;
        ASSERT_LT(at, size);
        const std::string url = publish_old(c.name, at);
        Tree waited_for{{"data/aa-old.txt", old_client().at("data/aa-old.txt")}};
        if (c.all_unpacked) waited_for = old_client();
        bool published = false;
        LogCapture log("launcher::install");
        const JobRun run = install(url, JobControl{}, [&] {
            if (published || !holds(install_, waited_for)) return;
            published = true;
            publish_new(c.name);
            server_->release(c.name);
        });
        ASSERT_TRUE(published) << "the older version was unpacked behind the download";
        ASSERT_EQ(last_text(run), "Done");
        EXPECT_TRUE(log.contains("is not the one begun; downloading it from its start"));
        expect_new_client();
    }
}

// The job cancelled with part of the older version written: the next install
// gets the new archive and clears what the first one wrote of the older.
TEST_F(NewVersionTest, ALaterInstallClearsWhatACancelledOneWroteOfTheOlderVersion) {
    const std::string name = "cancelled.7z";
    const std::string url = publish_old(name, fs::file_size(*root_ / "old.7z") * 3 / 4);
    JobControl control;
    bool cancelled = false;
    const JobRun first = install(url, control, [&] {
        if (cancelled || !holds(install_, {{"data/aa-old.txt", old_client().at("data/aa-old.txt")}})) return;
        cancelled = true;
        control.cancel();
    });
    server_->release(name);
    ASSERT_TRUE(cancelled);
    ASSERT_EQ(last_text(first), "Cancelled");
    ASSERT_TRUE(unpack_incomplete(install_));

    publish_new(name);
    LogCapture log("launcher::install");
    const JobRun second = install(url, JobControl{});
    ASSERT_EQ(last_text(second), "Done");
    EXPECT_TRUE(log.contains("removing data/aa-old.txt: the new archive has it no more"));
    expect_new_client();
}

}  // namespace

}  // namespace launcher
