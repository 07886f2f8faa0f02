// What a job finds that an earlier one left, and what it leaves itself,
// against the scripted HTTPS server and archives 7zz makes: the folder states
// a kill at each file-system step of a repair and an update leaves, each
// mended by the next repair into the exact client; the launcher's own files
// as FIFOs, refused at once; the folder's lock; the dropped files of an
// update that falls back to a whole install; and the update check of an
// archive that only dropped a file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "install/flush_files.h"
#include "install/folder_lock.h"
#include "install/install.h"
#include "install/repair.h"
#include "install/update_check.h"
#include "record/install_compare.h"
#include "record/install_record.h"
#include "sevenz/archive.h"
#include "support/installer_support.h"
#include "support/job_run.h"
#include "support/log_capture.h"
#include "unpack/game_files.h"
#include "unpack/unpack_mark.h"

namespace launcher {

namespace {

using namespace installer_test;
using namespace std::chrono_literals;

using Tree = std::map<std::string, std::string>;

JobRun run(void (*spawn)(InstallJob), const std::string& url, const fs::path& dir) {
    InstallJob job{url, dir, JobControl{}, ProgressSink(EventSender{}), trusting_test_ca()};
    return run_to_last_event(std::move(job), {.spawn = spawn, .limit = 60s});
}

bool done(const JobRun& run) { return run.last() && std::holds_alternative<Done>(*run.last()); }
std::string last_text(const JobRun& run) {
    if (!run.last()) return "<no end>";
    if (auto* f = std::get_if<Failed>(run.last())) return f->message;
    return "Done";
}

Tree client_v1() {
    Tree tree{{"system/l2.exe", pattern_bytes(300000, 1)}, {"system/empty.ini", ""}, {"maps/", ""}};
    for (unsigned i = 0; i < 4; ++i) tree["data/part" + std::to_string(i) + ".dat"] = pattern_bytes(400000, 10 + i);
    tree["sounds/old.ogg"] = pattern_bytes(50000, 7);
    return tree;
}

// One file changed, one added, one (and its folder) dropped.
Tree client_v2() {
    Tree tree = client_v1();
    tree["data/part2.dat"] = pattern_bytes(400000, 77);
    tree["data/part9.dat"] = pattern_bytes(200000, 99);
    tree.erase("sounds/");
    tree.erase("sounds/old.ogg");
    return tree;
}

constexpr const char* PACKING = "-m0=LZMA2:d=1m -mmt=2";

// The client's files replaced by `tree`, the launcher's own left as they are.
void put_client(const fs::path& game, const Tree& tree) {
    for (const auto& entry : fs::directory_iterator(game)) {
        const std::string name = entry.path().filename().string();
        if (name == INSTALL_RECORD_NAME || name == CACHE_DIR_NAME) continue;
        fs::remove_all(entry.path());
    }
    write_tree(game, tree);
}

void mark(const fs::path& game) {
    fs::create_directories(cache_dir_path(game));
    write_file(unpack_mark_path(game), "an unpack began here and has not finished\n");
}

class StaleStateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir;
        write_tree(*root_ / "v1", client_v1());
        make_7z(*root_ / "v1", *root_ / "v1.7z", PACKING);
        write_tree(*root_ / "v2", client_v2());
        make_7z(*root_ / "v2", *root_ / "v2.7z", PACKING);
        server_ = new ScriptedServer;
        fs::create_directories(server_->www());
    }
    static void TearDownTestSuite() {
        delete server_;
        delete root_;
    }
    std::string serve(const std::string& version, const std::string& name, const std::string& options = "ranges,etag") {
        fs::copy_file(*root_ / (version + ".7z"), server_->www() / name, fs::copy_options::overwrite_existing);
        return server_->url("/file/" + options + "/" + name);
    }
    // The folder as the player sees it: everything but the record, which is
    // checked on its own.
    static Tree tree(const fs::path& dir) {
        Tree files = read_tree(dir);
        files.erase(std::string(INSTALL_RECORD_NAME));
        return files;
    }
    // The exact client of `version` with a record of it that holds: what a
    // fresh install leaves, and nothing else of the launcher's.
    static void expect_exact(const fs::path& game, const std::string& version) {
        EXPECT_EQ(tree(game), read_tree(*root_ / version));
        auto record = read_install_record(game);
        ASSERT_TRUE(record && *record) << (record ? "no record" : record.error().chain());
        EXPECT_EQ((*record)->header_bytes.archive_size, fs::file_size(*root_ / (version + ".7z")));
        auto compared = compare_install((*record)->header, (*record)->segments, game);
        ASSERT_TRUE(compared);
        EXPECT_TRUE(compared->intact());
        EXPECT_TRUE(find_game_exe(game).has_value());
    }

    static TempDir* root_;
    static ScriptedServer* server_;
    TempDir dir_;
};
TempDir* StaleStateTest::root_ = nullptr;
ScriptedServer* StaleStateTest::server_ = nullptr;

TEST_F(StaleStateTest, EveryKillOfARepairOrAnUpdateIsMendedByTheNextRepair) {
    // What an install, a repair or an update killed at one of its steps
    // leaves: the record of v1 at the URL is `old_record`, that of v2
    // `new_record`. An install removes the old record as it begins to write.
    struct State {
        const fs::path& game;
        const std::string& old_record;
        const std::string& new_record;
    };
    struct Case {
        const char* step;
        bool update;
        std::function<void(const State&)> leave;
    };
    const Case cases[] = {
        {"install: with the new record's temporary file", false,
         [](const State& s) {
             mark(s.game);
             fs::remove(install_record_path(s.game));
             write_file(install_record_temp_path(s.game), s.old_record);
         }},
        {"repair: while it writes", false,
         [](const State& s) {
             mark(s.game);
             write_file(s.game / "data/part1.dat", "cut short");
         }},
        {"repair: with the new record's temporary file", false,
         [](const State& s) {
             mark(s.game);
             write_file(install_record_temp_path(s.game), s.old_record);
         }},
        {"repair: at the mark's removal", false, [](const State& s) { mark(s.game); }},
        {"update: while it writes", true,
         [](const State& s) {
             mark(s.game);
             write_file(s.game / "data/part9.dat", pattern_bytes(1000, 99));
         }},
        {"update: the dropped files removed", true,
         [](const State& s) {
             mark(s.game);
             put_client(s.game, client_v2());
         }},
        {"update: with the new record's temporary file", true,
         [](const State& s) {
             mark(s.game);
             put_client(s.game, client_v2());
             write_file(install_record_temp_path(s.game), s.new_record);
         }},
        {"update: at the mark's removal", true,
         [](const State& s) {
             mark(s.game);
             put_client(s.game, client_v2());
             write_file(install_record_path(s.game), s.new_record);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        const std::string name = "kill" + std::to_string(n) + ".7z";
        const fs::path game = dir_ / ("game" + std::to_string(n));
        const fs::path scratch = dir_ / ("scratch" + std::to_string(n++));
        const std::string url = serve("v1", name);
        ASSERT_TRUE(done(run(spawn_install, url, game)));
        const std::string old_record = read_file(install_record_path(game));
        // The record v2 gets at this URL, from an install elsewhere.
        std::string new_record;
        if (c.update) {
            serve("v2", name);
            ASSERT_TRUE(done(run(spawn_install, url, scratch)));
            new_record = read_file(install_record_path(scratch));
        }
        c.leave(State{game, old_record, new_record});
        EXPECT_FALSE(find_game_exe(game).has_value()) << "a killed job's folder counts as not installed";

        const JobRun repaired = run(spawn_repair, url, game);
        ASSERT_TRUE(done(repaired)) << last_text(repaired);
        expect_exact(game, c.update ? "v2" : "v1");
    }
}

TEST_F(StaleStateTest, AMarkedFolderWithoutTheGameStillFailsItsRepair) {
    const fs::path source = dir_ / "nogame";
    write_tree(source, {{"readme.txt", "no game in here"}});
    make_7z(source, server_->www() / "nogame.7z", PACKING);
    const std::string url = server_->url("/file/ranges,etag/nogame.7z");
    const fs::path game = dir_ / "game";
    const JobRun installed = run(spawn_install, url, game);
    ASSERT_EQ(last_text(installed), "the client holds no system/l2.exe; nothing to play");
    mark(game);
    const JobRun repaired = run(spawn_repair, url, game);
    EXPECT_EQ(last_text(repaired), "the client holds no system/l2.exe; nothing to play");
}

TEST_F(StaleStateTest, AFifoAmongTheLaunchersOwnFilesIsRefusedAtOnce) {
    const std::string url = serve("v1", "fifo.7z");
    const std::string own[] = {".launcher-cache/client.7z", ".launcher-cache/client.7z.resume",
                               ".launcher-cache/unpack-incomplete", ".launcher-record", ".launcher-record.tmp",
                               ".launcher-lock"};
    int n = 0;
    for (const std::string& file : own) {
        for (auto spawn : {spawn_install, spawn_repair}) {
            SCOPED_TRACE(file + (spawn == spawn_install ? " (install)" : " (repair)"));
            const fs::path game = dir_ / ("game" + std::to_string(n++));
            fs::create_directories(cache_dir_path(game));
            ASSERT_EQ(::mkfifo((game / file).c_str(), 0644), 0);
            const auto began = std::chrono::steady_clock::now();
            const JobRun job = run(spawn, url, game);
            EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
            EXPECT_EQ(last_text(job), (game / file).string() + " is a FIFO, where the launcher keeps " +
                                          (file == ".launcher-lock" ? "the lock of the job at work" : "a file") +
                                          " of its own; remove it and try again");
            EXPECT_FALSE(fs::exists(game / "system")) << "nothing was written";
        }
    }
}

TEST_F(StaleStateTest, ASecondJobInTheFolderFailsAtOnceNamingTheHolder) {
    const std::string url = serve("v1", "locked.7z");
    const fs::path game = dir_ / "game";
    {
        auto held = lock_install_folder(game);
        ASSERT_TRUE(held) << held.error().chain();
        const std::string expected = "another launcher job holds " + game.string() + " (process " +
                                     std::to_string(::getpid()) + "); try again once it has finished";
        auto again = lock_install_folder(game);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().chain(), expected);
        for (auto spawn : {spawn_install, spawn_repair}) {
            const JobRun job = run(spawn, url, game);
            EXPECT_EQ(last_text(job), expected);
        }
        EXPECT_EQ(tree(game), Tree({{".launcher-lock", fmt::format("{:<20}\n", ::getpid())}}))
            << "the turned-away jobs touched nothing";
    }
    const JobRun installed = run(spawn_install, url, game);
    ASSERT_TRUE(done(installed)) << last_text(installed);
    expect_exact(game, "v1");
    const JobRun repaired = run(spawn_repair, url, game);
    ASSERT_TRUE(done(repaired)) << last_text(repaired);
    expect_exact(game, "v1");
}

TEST_F(StaleStateTest, AnUpdateWithoutRangesRemovesTheDroppedFilesToo) {
    const fs::path game = dir_ / "game";
    const std::string with = serve("v1", "whole.7z");
    ASSERT_TRUE(done(run(spawn_install, with, game)));
    write_file(game / "data/mine.cfg", "the player's own");
    // The install's URL on a server that has stopped sending ranges, and
    // now serves v2.
    const std::string without = serve("v2", "whole.7z", "etag");
    InstallRecord moved = *read_install_record(game).value();
    moved.origin.url = without;
    ASSERT_TRUE(write_install_record(game, moved));

    LogCapture log("launcher::install");
    const JobRun updated = run(spawn_repair, without, game);
    ASSERT_TRUE(done(updated)) << last_text(updated);
    EXPECT_TRUE(log.contains("installing the whole client"));
    EXPECT_TRUE(log.contains("removing sounds/old.ogg: the new archive has it no more"));
    Tree expected = read_tree(*root_ / "v2");
    expected["data/mine.cfg"] = "the player's own";
    EXPECT_EQ(tree(game), expected);
}

TEST_F(StaleStateTest, AnArchiveThatOnlyDroppedAFileIsAnUpdateOfNoBytes) {
    const std::string url = serve("v1", "dropped.7z");
    const fs::path game = dir_ / "game";
    ASSERT_TRUE(done(run(spawn_install, url, game)));
    // An empty file has no bytes in the packed data: the rest is the same.
    Tree v3 = client_v1();
    v3.erase("system/empty.ini");
    write_tree(dir_ / "v3", v3);
    fs::remove(server_->www() / "dropped.7z");
    make_7z(dir_ / "v3", server_->www() / "dropped.7z", PACKING);

    const UpdateNotice notice = check_for_update(game, trusting_test_ca(), JobControl());
    EXPECT_EQ(notice.change, ArchiveChange::Changed);
    EXPECT_EQ(notice.download_size, 0u);
    const JobRun updated = run(spawn_repair, url, game);
    ASSERT_TRUE(done(updated)) << last_text(updated);
    EXPECT_EQ(tree(game), read_tree(dir_ / "v3"));
    EXPECT_EQ(check_for_update(game, trusting_test_ca(), JobControl()).change, ArchiveChange::Same);
}

// An update whose new record cannot be written (a full disk, here a folder
// in the temporary file's place) fails under its mark instead of ending
// Done with the older archive's record beside the newer files; the next
// repair writes the record and leaves the exact new client.
TEST_F(StaleStateTest, AnUpdateThatCannotWriteItsRecordIsNotInstalledUntilTheNextRepair) {
    const std::string url = serve("v1", "unrecorded.7z");
    const fs::path game = dir_ / "game";
    ASSERT_TRUE(done(run(spawn_install, url, game)));
    serve("v2", "unrecorded.7z");
    fs::create_directories(install_record_temp_path(game) / "in the way");

    const JobRun updated = run(spawn_repair, url, game);
    ASSERT_FALSE(done(updated)) << "the update ended Done with the older record";
    EXPECT_NE(last_text(updated).find("cannot write " + install_record_path(game).string()), std::string::npos)
        << last_text(updated);
    EXPECT_TRUE(unpack_incomplete(game)) << "the folder still counts as installed";
    EXPECT_FALSE(find_game_exe(game).has_value());

    fs::remove_all(install_record_temp_path(game));
    const JobRun mended = run(spawn_repair, url, game);
    ASSERT_TRUE(done(mended)) << last_text(mended);
    expect_exact(game, "v2");
}

// An update whose new files do not pass their CRC (a server that publishes a
// damaged archive) stages them and keeps the older client, playable and
// exact with its record, through the ranged update and the whole install it
// then tries, with or without ranges.
TEST_F(StaleStateTest, AnUpdateWhoseNewFilesFailTheirCrcLeavesTheOlderClientPlayable) {
    // A byte in the middle of a file v2 changed: its data are stored chunks
    // (random bytes), so the byte lies within that file's packed bytes.
    const std::string damaged = [&] {
        std::string bytes = read_file(*root_ / "v2.7z");
        auto source = sevenz::FileSource::open(*root_ / "v2.7z");
        auto header = sevenz::read_header(**source);
        const auto changed = std::ranges::find(header->entries, std::string("data/part2.dat"), &sevenz::Entry::name);
        const std::uint64_t at =
            sevenz::folder_packed_offset(*header, changed->folder) + changed->offset + changed->size / 2;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
        return bytes;
    }();
    for (const char* options : {"ranges,etag", "etag"}) {
        SCOPED_TRACE(options);
        const std::string name = std::string("damaged-") + (options[0] == 'r' ? "ranges" : "whole") + ".7z";
        const fs::path game = dir_ / name;
        const std::string url = serve("v1", name, options);
        ASSERT_TRUE(done(run(spawn_install, url, game)));
        write_file(server_->www() / name, damaged);

        LogCapture log("launcher::install");
        const JobRun updated = run(spawn_repair, url, game);
        ASSERT_FALSE(done(updated));
        EXPECT_NE(last_text(updated).find("CRC"), std::string::npos) << last_text(updated);
        EXPECT_TRUE(log.contains("installing the whole client"));
        Tree left = tree(game);
        std::erase_if(left, [](const auto& file) { return file.first.starts_with(CACHE_DIR_NAME); });
        EXPECT_EQ(left, read_tree(*root_ / "v1"));
        EXPECT_FALSE(unpack_incomplete(game));
        EXPECT_FALSE(fs::exists(staging_dir_path(game)));
        auto record = read_install_record(game);
        ASSERT_TRUE(record && *record);
        EXPECT_EQ((*record)->header_bytes.archive_size, fs::file_size(*root_ / "v1.7z")) << "the older record";
    }
}

// The flush before the mark goes opens only the client's regular files: a
// link to a FIFO outside, a FIFO inside or in the cache would block it for
// ever if it were opened, and a file it may not write is only logged.
TEST(FlushClientFiles, OpensOnlyTheClientsRegularFiles) {
    TempDir dir;
    const fs::path game = dir / "game";
    write_tree(game, {{"system/l2.exe", "game"}, {"data/a.dat", "bytes"}, {"readonly.txt", "the player's"}});
    ASSERT_EQ(::mkfifo((dir / "outside").c_str(), 0644), 0);
    fs::create_symlink(dir / "outside", game / "data/link");
    ASSERT_EQ(::mkfifo((game / "data/pipe").c_str(), 0644), 0);
    fs::create_directories(cache_dir_path(game));
    ASSERT_EQ(::mkfifo(cache_archive_path(game).c_str(), 0644), 0);
    fs::permissions(game / "readonly.txt", fs::perms::owner_read);
    LogCapture log("launcher::install");
    const auto flushed = flush_client_files(game);
    ASSERT_TRUE(flushed) << flushed.error().chain();
    EXPECT_EQ(read_file(game / "data/a.dat"), "bytes");
    if (::geteuid() != 0) EXPECT_TRUE(log.contains("cannot open " + (game / "readonly.txt").string() + " to flush it"));
}

}  // namespace

}  // namespace launcher
