// The archive's space given back as the unpack behind the download uses it:
// installs into small volumes of their own (a tmpfs, an ext2 image), with
// the giving back and without it (as on a volume that cannot punch holes:
// the kernels here punch on both), and a launcher-cli killed mid-way on a
// punched cache. Mounting needs root: without it the cases are skipped,
// saying so.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "install/cache_holes.h"
#include "install/holes_record.h"
#include "install/install.h"
#include "job/install_files.h"
#include "net/resume_record.h"
#include "support/installer_support.h"
#include "support/job_run.h"
#include "support/log_capture.h"
#include "unpack/unpack_mark.h"

namespace launcher {

namespace {

using namespace installer_test;
using namespace std::chrono_literals;

std::uint64_t allocated(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

std::string failed_message(const std::vector<InstallEvent>& events) {
    if (events.empty() || !std::holds_alternative<Failed>(events.back())) return "<no Failed event>";
    return std::get<Failed>(events.back()).message;
}

// A volume of its own mounted at a folder for the length of a test: a tmpfs
// of `mib` MiB, or an ext2 image of that size. Not mounted (why() says why)
// where mounting is not allowed.
class SmallVolume {
public:
    enum class Kind { Tmpfs, Ext2 };
    SmallVolume(const fs::path& where, Kind kind, unsigned mib) : where_(where / "volume") {
        fs::create_directories(where_);
        std::string command;
        if (kind == Kind::Tmpfs) {
            command = "mount -t tmpfs -o size=" + std::to_string(mib) + "m tmpfs '" + where_.string() + "' 2>&1";
        } else {
            image_ = where / "volume.img";
            command = "truncate -s " + std::to_string(mib) + "M '" + image_.string() + "' && mkfs.ext2 -q -F -m 0 '" +
                      image_.string() + "' >/dev/null 2>&1 && mount -o loop '" + image_.string() + "' '" +
                      where_.string() + "' 2>&1";
        }
        if (::geteuid() != 0) {
            why_ = "mounting a volume needs root";
            return;
        }
        mounted_ = std::system(command.c_str()) == 0;
        if (!mounted_) why_ = "this machine does not let the test mount a volume (" + command + ")";
    }
    ~SmallVolume() {
        if (mounted_) (void)std::system(("umount -l '" + where_.string() + "'").c_str());
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const fs::path& path() const { return where_; }

private:
    fs::path where_;
    fs::path image_;
    bool mounted_ = false;
    std::string why_;
};

class CacheHolesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir;
        // Text (packed about 4:1) and bytes LZMA cannot pack: with a 256 KiB
        // dictionary 7-Zip on 4 threads restarts every 1 MiB of output. About
        // 19 MiB unpacked, 8 MiB packed.
        std::map<std::string, std::string> files;
        for (unsigned i = 0; i < 4; ++i) files["data/part" + std::to_string(i) + ".txt"] = text_bytes(3 * MiB, i + 1);
        files["data/zz.pak"] = pattern_bytes(6 * MiB + 5, 3);
        files["system/l2.exe"] = text_bytes(MiB + 123, 9);
        write_tree(*root_ / "client", files);
        tree_ = new std::map<std::string, std::string>(read_tree(*root_ / "client"));
        server_ = new ScriptedServer;
        make_7z(*root_ / "client", server_->www() / "client.7z", "-mx5 -md=256k -mmt=4");
    }
    static void TearDownTestSuite() {
        delete server_;
        delete tree_;
        delete root_;
    }

    static std::uint64_t unpacked() {
        std::uint64_t sum = 0;
        for (const auto& [name, bytes] : *tree_) sum += bytes.size();
        return sum;
    }
    static std::uint64_t archive_size() { return fs::file_size(server_->www() / "client.7z"); }

    InstallJob job(const fs::path& install, bool give_back = true) {
        const std::string options = "ranges,etag";
        InstallJob job{server_->url("/file/" + options + "/client.7z"), install, JobControl{},
                       ProgressSink(EventSender{}), trusting_test_ca()};
        job.download.retry_waits.clear();
        // The test's archive is smaller than an install's usual least, and
        // so is the window it may hold.
        job.unpack_behind_from = 64 * 1024;
        job.hole_window_min = MiB;
        job.may_give_back_space = give_back;
        return job;
    }

    static std::map<std::string, std::string> without_record(std::map<std::string, std::string> tree) {
        EXPECT_EQ(tree.erase(std::string(INSTALL_RECORD_NAME)), 1u) << "no install record";
        return tree;
    }

    static TempDir* root_;
    static std::map<std::string, std::string>* tree_;
    static ScriptedServer* server_;
    TempDir dir_;
};
TempDir* CacheHolesTest::root_ = nullptr;
std::map<std::string, std::string>* CacheHolesTest::tree_ = nullptr;
ScriptedServer* CacheHolesTest::server_ = nullptr;

// A volume with room for the client and 5 MiB, short of the client and the
// archive together: given back as it is used, the archive's space does and
// the install ends exact, the cache never holding the archive whole; kept
// whole (a volume that cannot punch), today's rule holds and the install is
// refused before the body, saying what the client needs; with room for both
// it installs as always.
struct VolumeCase {
    const char* name;
    SmallVolume::Kind kind;
    unsigned extra_mib;  // past the client's size, in whole MiB
    bool give_back;      // the job may give back the archive's space
    bool installs;
};

class CacheHolesVolumes : public CacheHolesTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(CacheHolesVolumes, TheRoomAskedForFollowsWhatTheVolumeGivesBack) {
    const VolumeCase& c = GetParam();
    ASSERT_GT(archive_size(), 6 * MiB) << "the archive must not fit beside the client";
    // ext2's own tables take a few per cent of its image.
    const unsigned overhead = c.kind == SmallVolume::Kind::Ext2 ? 4 : 0;
    const unsigned mib = static_cast<unsigned>((unpacked() + MiB - 1) / MiB) + c.extra_mib + overhead;
    SmallVolume volume(dir_.path(), c.kind, mib);
    if (!volume.mounted()) GTEST_SKIP() << volume.why();
    const fs::path install = volume.path() / "game";
    const fs::path archive = cache_archive_path(install);

    LogCapture log("launcher::install");
    std::uint64_t peak = 0;
    bool holes_seen = false;
    auto run = run_to_last_event(job(install, c.give_back), {.meanwhile = [&] {
                                     peak = std::max(peak, allocated(archive));
                                     holes_seen = holes_seen || archive_has_holes(archive);
                                 }});
    if (!c.installs) {
        EXPECT_TRUE(failed_message(run.events).starts_with("not enough disk space in " + install.string() +
                                                           ": the client needs "))
            << failed_message(run.events);
        EXPECT_NE(failed_message(run.events).find("to download"), std::string::npos) << "today's rule";
        EXPECT_FALSE(unpack_incomplete(install)) << "nothing was written";
        return;
    }
    ASSERT_EQ(run.events.back(), InstallEvent(Done{})) << failed_message(run.events);
    EXPECT_EQ(without_record(read_tree(install)), *tree_);
    EXPECT_FALSE(fs::exists(cache_dir_path(install))) << "the cache goes with the install";
    EXPECT_EQ(holes_seen, c.give_back);
    EXPECT_EQ(log.contains("giving back the archive's space as it is unpacked"), c.give_back);
    if (c.give_back) {
        // The volume holds the client and 5 MiB more, less than the archive:
        // Done already says its space came back as the install went. The
        // window (1 MiB here) is no hard bound: a loaded machine's decoders
        // fall behind the download for a while (a full run saw 6.7 MiB of
        // 8.7 MiB held at once), so the peak is held only to less than the
        // whole archive.
        EXPECT_LT(peak, archive_size()) << "the cache never held the archive whole";
        std::printf("[ measure ] %s: the cache held at most %.1f MiB of a %.1f MiB archive\n", c.name,
                    static_cast<double>(peak) / MiB, static_cast<double>(archive_size()) / MiB);
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, CacheHolesVolumes,
                         ::testing::Values(VolumeCase{"tmpfs_short", SmallVolume::Kind::Tmpfs, 5, true, true},
                                           VolumeCase{"ext2_short", SmallVolume::Kind::Ext2, 5, true, true},
                                           VolumeCase{"tmpfs_short_kept", SmallVolume::Kind::Tmpfs, 5, false, false},
                                           VolumeCase{"tmpfs_roomy_kept", SmallVolume::Kind::Tmpfs, 14, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// launcher-cli killed once the cache has holes: the next install keeps the
// files whose CRC held, fetches again only the given-back bytes it reads,
// and ends with the tree exact. The download runs at 4 MB/s so that the kill
// lands mid-body.
TEST_F(CacheHolesTest, AKillOnAPunchedCacheResumesToAnExactTree) {
    // A volume of its own: the machine's disk may be short of room.
    SmallVolume volume(dir_.path(), SmallVolume::Kind::Tmpfs, 512);
    if (!volume.mounted()) GTEST_SKIP() << volume.why();
    // The archive as a client big enough for launcher-cli's unpack behind
    // the download: the test tree six times over, each copy its own.
    const fs::path source = volume.path() / "big";
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : *tree_) {
        for (unsigned copy = 0; copy < 6; ++copy) {
            if (name == "system/l2.exe" && copy > 0) continue;
            files[copy == 0 ? name : "copy" + std::to_string(copy) + "/" + name] =
                name == "system/l2.exe" ? bytes : bytes + std::to_string(copy);
        }
    }
    write_tree(source, files);
    make_7z(source, server_->www() / "killed.7z", "-mx5 -md=256k -mmt=4");
    const std::uint64_t size = fs::file_size(server_->www() / "killed.7z");
    ASSERT_GT(size, UNPACK_BEHIND_MIN_BODY) << "launcher-cli unpacks behind bodies of this size only";

    const fs::path game = volume.path() / "game";
    const fs::path archive = cache_archive_path(game);
    const std::string url = server_->url("/file/ranges,etag,rate=4000000/killed.7z");
    const std::vector<std::string> args{LAUNCHER_CLI, "install", url, game.string(), "--ca-file",
                                        test_ca().ca_pem.string()};
    auto start = [&](const fs::path& log) {
        pid_t pid = fork();
        if (pid == 0) {
            (void)freopen("/dev/null", "w", stdout);
            (void)freopen(log.c_str(), "w", stderr);
            std::vector<char*> raw;
            for (const auto& arg : args) raw.push_back(const_cast<char*>(arg.c_str()));
            raw.push_back(nullptr);
            execv(raw[0], raw.data());
            _exit(127);
        }
        return pid;
    };
    pid_t pid = start(dir_ / "first.log");
    // Killed a third of the way, once some of the archive has been given back.
    bool punched = false;
    for (int i = 0; i < 6000 && !punched; ++i) {
        std::this_thread::sleep_for(10ms);
        auto record = read_holes_record(archive);
        auto kept = read_resume_record(resume_record_path(archive));
        punched = record && *record && !(*record)->punched.empty() && !(*record)->checked.empty() && kept && *kept &&
                  held_bytes(**kept) >= size / 3;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(punched) << "the install never gave back a byte: " << read_file(dir_ / "first.log");
    auto held = read_resume_record(resume_record_path(archive));
    ASSERT_TRUE(held && *held);
    auto holes = read_holes_record(archive);
    ASSERT_TRUE(holes && *holes);
    std::uint64_t again = 0;
    for (const HoleRange& r : (*holes)->refetch) again += r.end - r.begin;
    ASSERT_LT(held_bytes(**held), size) << "the download was over before the kill";

    pid = start(dir_ / "second.log");
    int status = 0;
    for (int i = 0; i < 12000 && waitpid(pid, &status, WNOHANG) != pid; ++i) std::this_thread::sleep_for(10ms);
    const std::string second = read_file(dir_ / "second.log");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << second;
    EXPECT_NE(second.find("files kept whole from the earlier attempt"), std::string::npos) << second;
    EXPECT_EQ(without_record(read_tree(game)), read_tree(source));
    // Each byte once, but the given-back bytes the second run read again,
    // the header each run read ahead, and what the first had not recorded.
    const std::uint64_t sent = server_->bytes_sent("killed.7z");
    EXPECT_LE(sent, size + again + 4 * MiB);
    std::printf("[ measure ] killed with %.1f MiB of a %.1f MiB archive recorded, %.1f MiB of it given back to fetch "
                "again: %.1f MiB sent in all\n",
                static_cast<double>(held_bytes(**held)) / MiB, static_cast<double>(size) / MiB,
                static_cast<double>(again) / MiB, static_cast<double>(sent) / MiB);
}

// The record is read back as it was written; any change to its text, or a
// record whose ranges do not fit the archive, is no record.
TEST(HolesRecordTest, ReadsBackWhatItWroteAndNothingElse) {
    HolesRecord record;
    record.size = 10'000'000;
    for (std::uint8_t i = 0; i < 32; ++i) record.start[i] = static_cast<std::uint8_t>(i * 7);
    record.punched = {{32, 4096}, {8192, 1'000'000}};
    record.refetch = {{500'000, 1'000'000}};
    record.checked = {{0, 3}, {5, 9}};
    record.restarts = {{0, 0, 32}, {0, 1 << 20, 300'000}, {2, 0, 2'000'000}};
    const std::string text = holes_record_text(record);
    auto read = parse_holes_record(text);
    ASSERT_TRUE(read) << read.error().chain();
    EXPECT_EQ(*read, record);

    // One line changed at a time, the checksum made to fit again: each is refused for what it says.
    auto with_line = [&](const std::string& from, const std::string& to) {
        std::string changed = text.substr(0, text.rfind("crc "));
        const std::size_t at = changed.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        changed.replace(at, from.size(), to);
        // The checksum of the changed lines, as the writer puts it.
        const std::uint32_t crc = static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(changed.data()), static_cast<uInt>(changed.size())));
        char tail[32];
        std::snprintf(tail, sizeof tail, "crc %08x\n", crc);
        return changed + tail;
    };
    const std::pair<std::string, std::string> refused[] = {
        {"punched 32 4096", "punched 16 4096"},                 // inside the start header
        {"punched 8192 1000000", "punched 8192 20000000"},      // past the archive's end
        {"punched 32 4096\npunched 8192", "punched 8192 9000\npunched 32"},  // out of order
        {"refetch 500000 1000000", "refetch 4000 9000"},        // not a hole
        {"checked 5 9", "checked 2 9"},                        // overlapping
        {"restart 0 1048576 300000", "restart 0 1048576 10"},  // outside the archive, and back
        {"size 10000000", "size 01"},                          // a number written two ways
        {"quorvel-holes 1", "quorvel-holes 2"},
    };
    for (const auto& [from, to] : refused) {
        EXPECT_FALSE(parse_holes_record(with_line(from, to))) << from << " -> " << to;
    }
    // A checksum that does not fit, and text cut short.
    std::string damaged = text;
    damaged[damaged.find("punched") + 9] = '4';
    EXPECT_FALSE(parse_holes_record(damaged));
    EXPECT_FALSE(parse_holes_record(text.substr(0, text.size() / 2)));
    EXPECT_FALSE(parse_holes_record(""));
}

}  // namespace

}  // namespace launcher
