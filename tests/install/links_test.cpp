// Install folders a hostile program has laid links in: each state of the
// table, run against an install, a repair and an update (7zz-made archives
// served by the scripted HTTPS server), is checked by watching the folder the
// links point into: after the job nothing there changed, and the job still
// ends with the client in place.
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "install/install.h"
#include "install/repair.h"
#include "job/install_files.h"
#include "support/installer_support.h"
#include "support/job_run.h"

namespace launcher {

namespace {

using namespace installer_test;

std::vector<InstallEvent> run_job(bool repair, const std::string& url, const fs::path& dir) {
    InstallJob job{url, dir, JobControl{}, ProgressSink(EventSender{}), trusting_test_ca()};
    return run_to_last_event(std::move(job), {.spawn = repair ? spawn_repair : spawn_install}).events;
}

std::string last_text(const std::vector<InstallEvent>& events) {
    if (events.empty()) return "<no events>";
    if (auto* f = std::get_if<Failed>(&events.back())) return f->message;
    return std::holds_alternative<Done>(events.back()) ? "Done" : "<busy>";
}

std::map<std::string, std::string> client_v1() {
    return {{"system/l2.exe", pattern_bytes(200000, 1)},
            {"data/part1.dat", pattern_bytes(300000, 2)},
            {"data/part2.dat", pattern_bytes(300000, 3)},
            {"data/sub/gone.bin", pattern_bytes(50000, 4)}};
}

// v2: part1 changed, gone.bin dropped.
std::map<std::string, std::string> client_v2() {
    auto tree = client_v1();
    tree["data/part1.dat"] = pattern_bytes(300000, 12);
    tree.erase("data/sub/gone.bin");
    return tree;
}

// What stands outside the install folder: copies of the client's files
// that differ from the archive's (so that a repair would rewrite them),
// the dropped file, and plain files a link may point at.
std::map<std::string, std::string> outside_tree() {
    return {{"data/part1.dat", "the player's other copy of part1"},
            {"data/part2.dat", "the player's other copy of part2"},
            {"data/sub/gone.bin", "not the launcher's to remove"},
            {"cache/client.7z", "not the launcher's archive"},
            {"file.bin", "a file of the player's"},
            // A faithful copy of the client's folder: bytes a compare that
            // looked through the link would find whole.
            {"faithful/part1.dat", pattern_bytes(300000, 2)},
            {"faithful/part2.dat", pattern_bytes(300000, 3)},
            {"faithful/sub/gone.bin", pattern_bytes(50000, 4)}};
}

void link(const fs::path& target, const fs::path& at) {
    fs::remove_all(at);
    fs::create_directories(at.parent_path());
    fs::create_symlink(target, at);
}

struct HostileState {
    const char* name;
    // Lays the links into the installed folder `game`, pointing into `outside`.
    std::function<void(const fs::path& game, const fs::path& outside)> lay;
};

const HostileState HOSTILE_STATES[] = {
    {"a client folder that is a link to a folder outside",
     [](const fs::path& game, const fs::path& outside) { link(outside / "data", game / "data"); }},
    {"a client folder that is a link to a faithful copy outside",
     [](const fs::path& game, const fs::path& outside) { link(outside / "faithful", game / "data"); }},
    {"a client file that is a link to a file outside",
     [](const fs::path& game, const fs::path& outside) {
         link(outside / "data/part1.dat", game / "data/part1.dat");
         link(outside / "data/sub/gone.bin", game / "data/sub/gone.bin");
     }},
    {"the cache folder as a link to a folder outside",
     [](const fs::path& game, const fs::path& outside) { link(outside / "cache", cache_dir_path(game)); }},
    {"client.7z as a link to a file outside",
     [](const fs::path& game, const fs::path& outside) { link(outside / "file.bin", cache_archive_path(game)); }},
    {"the download record's next copy as a link to a file outside",
     [](const fs::path& game, const fs::path& outside) {
         link(outside / "file.bin", resume_record_temp_path(resume_record_path(cache_archive_path(game))));
     }},
    {"the unpack mark as a link to a file outside",
     [](const fs::path& game, const fs::path& outside) { link(outside / "file.bin", unpack_mark_path(game)); }},
    {"the install record's temporary as a link to a file outside",
     [](const fs::path& game, const fs::path& outside) { link(outside / "file.bin", install_record_temp_path(game)); }},
    {"the job's lock as a link to a file outside",
     [](const fs::path& game, const fs::path& outside) { link(outside / "file.bin", install_lock_path(game)); }},
};

enum class Job { Install, Repair, Update };

class LinksTest : public ::testing::TestWithParam<std::tuple<std::size_t, Job>> {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir;
        write_tree(*root_ / "v1", client_v1());
        make_7z(*root_ / "v1", *root_ / "v1.7z", "-m0=LZMA2:d=1m -mmt=2");
        write_tree(*root_ / "v2", client_v2());
        make_7z(*root_ / "v2", *root_ / "v2.7z", "-m0=LZMA2:d=1m -mmt=2");
        server_ = new ScriptedServer;
    }
    static void TearDownTestSuite() {
        delete server_;
        delete root_;
    }
    std::string serve(const fs::path& archive, const std::string& name) {
        fs::create_directories(server_->www());
        fs::copy_file(archive, server_->www() / name, fs::copy_options::overwrite_existing);
        return server_->url("/file/ranges,etag/" + name);
    }

    static TempDir* root_;
    static ScriptedServer* server_;
    TempDir dir_;
};
TempDir* LinksTest::root_ = nullptr;
ScriptedServer* LinksTest::server_ = nullptr;

TEST_P(LinksTest, NothingOutsideTheInstallFolderChanges) {
    const auto& [index, job] = GetParam();
    const HostileState& state = HOSTILE_STATES[index];
    const std::string name = "links" + std::to_string(index) + "_" + std::to_string(static_cast<int>(job)) + ".7z";
    const std::string url = serve(*root_ / "v1.7z", name);
    const fs::path game = dir_ / "game";
    const fs::path outside = dir_ / "outside";
    auto installed = run_job(false, url, game);
    ASSERT_TRUE(std::holds_alternative<Done>(installed.back())) << last_text(installed);

    write_tree(outside, outside_tree());
    const auto watched = read_tree(outside);
    state.lay(game, outside);
    if (job == Job::Update) serve(*root_ / "v2.7z", name);

    auto ran = run_job(job != Job::Install, url, game);
    EXPECT_EQ(read_tree(outside), watched) << state.name << ": the folder outside changed";
    EXPECT_TRUE(std::holds_alternative<Done>(ran.back())) << state.name << ": " << last_text(ran);
    // Every file of the client is a real file again, with the archive's bytes.
    const auto client = read_tree(job == Job::Update ? *root_ / "v2" : *root_ / "v1");
    const auto now = read_tree(game);
    for (const auto& [file, bytes] : client) {
        auto found = now.find(file);
        ASSERT_NE(found, now.end()) << state.name << ": " << file << " is missing";
        EXPECT_EQ(found->second, bytes) << state.name << ": " << file;
    }
}

std::string case_name(const ::testing::TestParamInfo<LinksTest::ParamType>& info) {
    static const char* const JOBS[] = {"Install", "Repair", "Update"};
    return JOBS[static_cast<int>(std::get<1>(info.param))] + std::string("State") + std::to_string(std::get<0>(info.param));
}

INSTANTIATE_TEST_SUITE_P(HostileFolders, LinksTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(HOSTILE_STATES)),
                                            ::testing::Values(Job::Install, Job::Repair, Job::Update)),
                         case_name);

}  // namespace

}  // namespace launcher
