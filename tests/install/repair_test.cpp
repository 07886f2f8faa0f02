// The repair job against the scripted HTTPS server (which counts what it
// sends, honours or refuses ranges and drops connections) and archives 7zz
// makes: a damaged install mended from only the parts that hold what
// differs, an update to a newer archive, an interrupted repair, a server
// without ranges, and the files a player added.
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "install/install.h"
#include "record/install_compare.h"
#include "unpack/unpack_mark.h"
#include "record/install_record.h"
#include "install/repair.h"
#include "install/update_preview.h"
#include "record/update_plan.h"
#include "support/installer_support.h"
#include "support/job_run.h"
#include "support/log_capture.h"
#include "support/refused_threads.h"
#include "sevenz/header_bytes.h"

namespace launcher {

namespace {

using namespace installer_test;
using namespace std::chrono_literals;

// Runs a repair (or an install) on its worker and collects its events until
// the terminal one. `on_event` may cancel.
std::vector<InstallEvent> run(bool repair, const std::string& url, const fs::path& dir, JobControl control = {},
                              std::function<void(const InstallEvent&)> on_event = {}) {
    // The job holds a copy of the control, and the tests that cancel do so through the one they
    // kept, so this relies on copies sharing one cancel state.
    InstallJob job{url, dir, control, ProgressSink(EventSender{}), trusting_test_ca()};
    return run_to_last_event(std::move(job), {.spawn = repair ? spawn_repair : spawn_install, .on_event = on_event})
        .events;
}

// Only the last event decides, and a run that gave no event is not done. The empty check has to
// come first, since back() on an empty vector is undefined.
bool done(const std::vector<InstallEvent>& events) {
    return !events.empty() && std::holds_alternative<Done>(events.back());
}
// Used as the message of a failed assertion, so it has to give a text for an empty list too.
// "<busy>" stands for a run whose last event is neither Done nor Failed.
std::string last_text(const std::vector<InstallEvent>& events) {
    if (events.empty()) return "<no events>";
    if (auto* f = std::get_if<Failed>(&events.back())) return f->message;
    return std::holds_alternative<Done>(events.back()) ? "Done" : "<busy>";
}

// Text that packs well, then bytes that do not: a client's mix.
std::string client_file(std::size_t size, unsigned seed) {
    // The text half is built in whole lines and then cut, since the last line may run past the
    // half. With size 100000 and seed 7 it is "entry 0", "entry 7", "entry 14" and so on cut at
    // 50000 bytes, followed by 50000 pattern bytes. For an odd size the spare byte goes to the
    // second half.
    std::string text;
    for (std::size_t i = 0; text.size() < size / 2; ++i) text += "entry " + std::to_string(i * seed) + " of a game file\n";
    text.resize(size / 2);
    return text + pattern_bytes(size - size / 2, seed);
}

// The eight data files of 3 MiB make up 24 MiB of a little over 25, so damage to one or two of
// them leaves much of the archive unneeded. Each has its own seed, 10 to 17, so that they differ
// from one another.
std::map<std::string, std::string> client_v1() {
    std::map<std::string, std::string> tree{{"system/l2.exe", client_file(MiB, 1)}, {"maps/", ""}, {"system/empty.ini", ""}};
    for (unsigned i = 0; i < 8; ++i) tree["data/part" + std::to_string(i) + ".dat"] = client_file(3 * MiB, 10 + i);
    tree["sounds/old.ogg"] = client_file(100000, 7);
    return tree;
}

// The header's size as the record holds it, added up over its spans. The tests allow a repair this
// much traffic on top of the packed parts.
std::uint64_t header_size(const InstallRecord& record) {
    std::uint64_t sum = 0;
    for (const auto& span : record.header_bytes.spans) sum += span.bytes.size();
    return sum;
}

// Changes one bit, so the byte always differs afterwards while the file keeps its length: 'A'
// (0x41) becomes 'a' (0x61). The position must lie inside the file, as otherwise the read fails
// and nothing is written.
void flip_byte(const fs::path& file, std::uint64_t at) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    f.get(c);
    // Reading moved the position on by one, so it is set back to the same byte. A file stream also
    // needs a seek between a read and a write.
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(c ^ 0x20));
}

// A small dictionary with several threads makes 7-Zip cut the data into blocks that can be
// unpacked on their own. Were it all one block, any damaged file would need the whole archive, and
// the limits on traffic below could not hold.
constexpr const char* PACKING = "-m0=LZMA2:d=1m -mmt=4";
// What a repair may fetch beyond the parts and the header: the first
// request's start header, the header read ahead (up to 256 KiB before it),
// the checks of derived segment starts.
constexpr std::uint64_t SLACK = 600 * 1024;

// The v1 tree, its archive and the server are shared by the suite, while each test has a folder of
// its own. The server counts bytes and responses by file name, so each test serves under names no
// other test uses; sharing one would mix their counts.
class RepairTest : public ::testing::Test {
protected:
    // Runs once, before the first test. Tests must leave v1 and v1.7z as they are, since later
    // ones compare against them; the test that needs a damaged archive damages a copy in its own
    // folder.
    static void SetUpTestSuite() {
        root_ = new TempDir;
        write_tree(*root_ / "v1", client_v1());
        make_7z(*root_ / "v1", *root_ / "v1.7z", PACKING);
        server_ = new ScriptedServer;
    }
    static void TearDownTestSuite() {
        delete server_;
        delete root_;
    }
    // Serves `archive` as NAME under OPTIONS.
    std::string serve(const fs::path& archive, const std::string& name, const std::string& options) {
        // Serving another archive under the same name and options keeps the URL and changes the
        // bytes, which is how the tests publish a new version. Other options give another URL for
        // the same file: "ranges,etag" and "mend.7z" make /file/ranges,etag/mend.7z.
        fs::create_directories(server_->www());
        fs::copy_file(archive, server_->www() / name, fs::copy_options::overwrite_existing);
        return server_->url("/file/" + options + "/" + name);
    }
    // The install record is the launcher's own file and is in no archive, so it is taken out
    // before a comparison with a packed tree. Where there is none, the erase does nothing.
    std::map<std::string, std::string> tree(const fs::path& dir) {
        auto files = read_tree(dir);
        files.erase(std::string(INSTALL_RECORD_NAME));
        return files;
    }

    static TempDir* root_;
    static ScriptedServer* server_;
    TempDir dir_;
};
TempDir* RepairTest::root_ = nullptr;
ScriptedServer* RepairTest::server_ = nullptr;

TEST_F(RepairTest, MendsAFlippedByteAndADeletedFileFromTheirPartsAlone) {
    const std::string url = serve(*root_ / "v1.7z", "mend.7z", "ranges,etag");
    const fs::path game = dir_ / "game";
    auto installed = run(false, url, game);
    ASSERT_TRUE(done(installed)) << last_text(installed);
    auto record = read_install_record(game);
    ASSERT_TRUE(record && *record);
    // With a single segment every repair would fetch the whole archive, and the checks on what was
    // left out would prove nothing.
    ASSERT_GT((*record)->segments[0].size(), 3u) << "the archive is packed in several segments";

    // Two kinds of damage: the flipped byte leaves the size as it was, so only the contents give
    // it away, and the deleted file is missing outright. The player's file is not in the archive
    // and must not count, hence exactly two differing files below.
    flip_byte(game / "data/part5.dat", 500000);
    fs::remove(game / "data/part4.dat");
    write_file(game / "data/mine.cfg", "the player's own");
    const auto differing = compare_install((*record)->header, (*record)->segments, game);
    ASSERT_TRUE(differing);
    ASSERT_EQ(differing->differing.size(), 2u);
    ASSERT_LT(differing->parts.size(), (*record)->segments[0].size()) << "some parts are not needed";
    const std::uint64_t parts = differing->packed_bytes();
    // The server's counters already include the first install, so the repair's share is the
    // difference from here.
    const std::uint64_t before = server_->bytes_sent("mend.7z");
    const std::size_t asked_before = server_->responses("mend.7z").size();

    LogCapture log("launcher::install");
    auto repaired = run(true, url, game);
    ASSERT_TRUE(done(repaired)) << last_text(repaired);
    const std::uint64_t sent = server_->bytes_sent("mend.7z") - before;
    EXPECT_LE(sent, parts + header_size(**record) + SLACK) << "parts " << parts;
    // Every part's place is in the record: the probe, the header, and one
    // request for each stretch, made at once (no probe of a part's start).
    EXPECT_LE(server_->responses("mend.7z").size() - asked_before, 4u);
    // The limit above would also pass if the parts and SLACK together came near the archive's
    // size; this one holds the traffic against the archive itself.
    EXPECT_LT(sent, fs::file_size(*root_ / "v1.7z") * 3 / 4);
    EXPECT_FALSE(log.contains("installing the whole client"));
    EXPECT_TRUE(std::ranges::any_of(repaired, [](const InstallEvent& e) { return std::holds_alternative<Checking>(e); }));

    auto expected = read_tree(*root_ / "v1");
    expected["data/mine.cfg"] = "the player's own";
    EXPECT_EQ(tree(game), expected) << "the tree of a fresh install, and the player's file";
    EXPECT_FALSE(unpack_incomplete(game));
    EXPECT_FALSE(fs::exists(game / CACHE_DIR_NAME));
    // The record read before the damage still serves here, because the repair was made from the
    // same archive.
    auto after = compare_install((*record)->header, (*record)->segments, game);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->intact());

    // Nothing to update from the same archive.
    {
        const JobControl control;
        auto probed = probe_archive(url, trusting_test_ca(), control);
        ASSERT_TRUE(probed && std::holds_alternative<ArchiveProbe>(*probed));
        // This refers into the result held by probed, which therefore has to stay alive as long as
        // probe is used.
        const ArchiveProbe& probe = std::get<ArchiveProbe>(*probed);
        RemoteSource remote(probe.archive, probe.start, control, trusting_test_ca());
        auto asked = update_download_size(**record, remote, control);
        ASSERT_TRUE(asked);
        EXPECT_EQ(*asked, 0u);
    }
    // An intact install fetches nothing past the header.
    const std::uint64_t again = server_->bytes_sent("mend.7z");
    // The client was mended above, so this run finds nothing differing and may cost only the
    // header and SLACK.
    ASSERT_TRUE(done(run(true, url, game)));
    EXPECT_LE(server_->bytes_sent("mend.7z") - again, header_size(**record) + SLACK);
}

TEST_F(RepairTest, UpdatesToANewerArchiveFetchingOnlyWhatChanged) {
    // v2: one file changed in place (same size), one added, one removed.
    auto v2 = client_v1();
    // The new text is 20 characters long and replaces 20, so the file stays at 3 MiB. A comparison
    // by size alone would miss the change.
    std::string changed = v2["data/part4.dat"];
    changed.replace(100, 20, "a new version's text");
    v2["data/part4.dat"] = changed;
    v2.erase("data/part7.dat");
    v2.erase("sounds/");
    v2.erase("sounds/old.ogg");
    v2["data/part8.dat"] = client_file(2 * MiB, 99);
    write_tree(dir_ / "v2", v2);
    make_7z(dir_ / "v2", dir_ / "v2.7z", PACKING);

    const std::string url = serve(*root_ / "v1.7z", "update.7z", "ranges,etag");
    const fs::path game = dir_ / "game";
    ASSERT_TRUE(done(run(false, url, game)));
    write_file(game / "data/mine.cfg", "the player's own");
    auto record = read_install_record(game);
    ASSERT_TRUE(record && *record);

    // The name and options are those of the first install, so the URL still matches the one in the
    // record. With another URL the job would install the whole client instead of updating.
    serve(dir_ / "v2.7z", "update.7z", "ranges,etag");
    // The figure the screen shows, from the record alone; with the install
    // intact the update fetches what it says.
    auto source = sevenz::FileSource::open(dir_ / "v2.7z");
    ASSERT_TRUE(source);
    auto captured = sevenz::capture_header(**source);
    ASSERT_TRUE(captured);
    const auto& [header, bytes] = *captured;
    // Worked out here from the local file, this is the number the others are held to: the server's
    // answer, the preview and the line the update logs must all give it to the byte.
    const std::uint64_t figure =
        planned_download(plan_update(header, entries_changed_since(header, **record), &**record, same_archive(bytes, **record)));
    // The same figure from the server, as the screen asks for it.
    const JobControl control;
    auto probed = probe_archive(url, trusting_test_ca(), control);
    ASSERT_TRUE(probed);
    ASSERT_TRUE(std::holds_alternative<ArchiveProbe>(*probed));
    const ArchiveProbe& probe = std::get<ArchiveProbe>(*probed);
    RemoteSource remote(probe.archive, probe.start, control, trusting_test_ca());
    auto asked = update_download_size(**record, remote, control);
    ASSERT_TRUE(asked) << asked.error().chain();
    EXPECT_EQ(*asked, figure);
    EXPECT_GT(figure, 0u);
    const std::uint64_t remote_size = fs::file_size(dir_ / "v2.7z");
    std::uint64_t new_header = 0;
    // This is the new archive's header, the one the update has to fetch, and not the header in the
    // older record.
    for (const auto& span : bytes.spans) new_header += span.bytes.size();

    // What the operator's preview says the update costs, from the two files.
    auto preview = preview_update(*root_ / "v1.7z", dir_ / "v2.7z");
    ASSERT_TRUE(preview) << preview.error().chain();
    EXPECT_EQ(preview->planned_bytes, figure);
    EXPECT_EQ(preview->changed, std::vector<std::string>{"data/part4.dat"});
    EXPECT_EQ(preview->added, std::vector<std::string>{"data/part8.dat"});
    EXPECT_EQ(preview->removed, (std::vector<std::string>{"data/part7.dat", "sounds/old.ogg"}));

    // Taken after the probe and the size question above, which went to the same name on the
    // server, so that only the update's own traffic is compared with the preview.
    const std::uint64_t before = server_->bytes_sent("update.7z");
    const std::size_t asked_before = server_->responses("update.7z").size();
    LogCapture log("launcher::install");
    auto updated = run(true, url, game);
    ASSERT_TRUE(done(updated)) << last_text(updated);
    const std::uint64_t sent = server_->bytes_sent("update.7z") - before;
    const std::size_t requests = server_->responses("update.7z").size() - asked_before;
    EXPECT_EQ(preview->requests, requests);
    EXPECT_EQ(preview->download_bytes, sent) << "the preview makes the update's very requests";
    EXPECT_LE(requests, 6u) << "the probe, the header, and a request or two a round";
    EXPECT_TRUE(log.contains(fmt::format("fetching about {} packed bytes", figure)));
    // The screen's figure is a guess of where the shifted blocks lie; the
    // fetch looks a little either side of it for each file it writes.
    EXPECT_LE(sent, figure + new_header + SLACK + 2 * 512 * 1024) << "figure " << figure;
    EXPECT_FALSE(log.contains("installing the whole client"));
    EXPECT_TRUE(log.contains("updating to a newer archive"));
    EXPECT_LT(sent, remote_size * 3 / 4) << "sent " << sent << " of " << remote_size;

    auto expected = read_tree(dir_ / "v2");
    expected["data/mine.cfg"] = "the player's own";
    EXPECT_EQ(tree(game), expected) << "the new archive's tree (the removed file gone), and the player's file";
    // Read again because the update must have replaced the older record. The archive size ties it
    // to v2, and the comparison after it shows that the folder matches what the new record says.
    auto fresh = read_install_record(game);
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_EQ((*fresh)->header_bytes.archive_size, remote_size);
    auto after = compare_install((*fresh)->header, (*fresh)->segments, game);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->intact());
}

// The older client is whole when the update starts, so cancelling while it still fetches must
// leave every file of v1 and no unpack mark. The run after it then has to reach v2 in full.
TEST_F(RepairTest, AnUpdateThatCannotFetchLeavesTheOlderClientPlayable) {
    const fs::path game = dir_ / "game";
    fs::create_directories(game);
    const std::string url = serve(*root_ / "v1.7z", "stale.7z", "ranges,etag,rate=2000000");
    ASSERT_TRUE(done(run(false, url, game)));
    auto v2 = client_v1();
    v2["data/part2.dat"] = client_file(3 * MiB, 77);
    write_tree(dir_ / "v2", v2);
    make_7z(dir_ / "v2", dir_ / "v2.7z", PACKING);
    serve(dir_ / "v2.7z", "stale.7z", "ranges,etag,rate=2000000");

    JobControl control;
    auto cut = run(true, url, game, control, [&](const InstallEvent& e) {
        // The cancel has to land while the update is still fetching: once it had begun to write,
        // the folder could no longer be compared with v1.
        if (std::holds_alternative<Downloading>(e)) control.cancel();
    });
    ASSERT_FALSE(cut.empty());
    ASSERT_TRUE(std::holds_alternative<Failed>(cut.back()));
    EXPECT_FALSE(unpack_incomplete(game)) << "nothing was written: the older client stays installed";
    // Beside it, what the update fetched, kept for the next one.
    auto kept = tree(game);
    // The slash keeps the match to files inside the cache folder, so a file whose name merely
    // begins the same way would still be compared.
    std::erase_if(kept, [](const auto& file) { return file.first.starts_with(std::string(CACHE_DIR_NAME) + "/"); });
    EXPECT_EQ(kept, read_tree(*root_ / "v1"));

    auto finished = run(true, url, game);
    ASSERT_TRUE(done(finished)) << last_text(finished);
    EXPECT_EQ(tree(game), read_tree(dir_ / "v2"));
}

// Unlike the update above, this starts from a client that already lacks two files. A cut here must
// therefore leave the folder marked as not installed until a later repair finishes.
TEST_F(RepairTest, AnInterruptedRepairLeavesNotInstalledAndTheNextOneFinishes) {
    const std::string url = serve(*root_ / "v1.7z", "cut.7z", "ranges,etag,rate=2000000");
    const fs::path game = dir_ / "game";
    ASSERT_TRUE(done(run(false, url, game)));
    fs::remove(game / "data/part2.dat");
    fs::remove(game / "data/part6.dat");

    JobControl control;
    bool cancelled = false;
    LogCapture log("launcher::install");
    auto cut = run(true, url, game, control, [&](const InstallEvent& e) {
        // Downloading may be reported many times; the flag makes only the first one cancel.
        if (std::holds_alternative<Downloading>(e) && !cancelled) {
            cancelled = true;
            control.cancel();
        }
    });
    ASSERT_FALSE(cut.empty());
    ASSERT_TRUE(std::holds_alternative<Failed>(cut.back()));
    EXPECT_EQ(std::get<Failed>(cut.back()).kind, ErrorKind::Cancelled);
    EXPECT_TRUE(unpack_incomplete(game)) << "a repair cut short leaves the folder not installed";
    const fs::path copy = game / CACHE_DIR_NAME / ARCHIVE_FILE_NAME;
    // The cancel may come before or after anything was kept, so both outcomes pass: the archive
    // copy and its record are both there, or neither is. One without the other fails.
    EXPECT_EQ(fs::exists(copy), fs::exists(parts_record_path(copy))) << "fetched parts stay only with their record";
    EXPECT_FALSE(log.contains("cannot fetch")) << "the player's cancel is no failed fetch";

    auto finished = run(true, url, game);
    ASSERT_TRUE(done(finished)) << last_text(finished);
    EXPECT_FALSE(unpack_incomplete(game));
    EXPECT_EQ(tree(game), read_tree(*root_ / "v1"));
}

TEST_F(RepairTest, ADroppedConnectionFailsTheRepairAndTheNextOneFinishes) {
    // Made from the archive itself so that the drop is still to come.
    const fs::path game = dir_ / "game";
    fs::create_directories(game);
    // The drop belongs to the server's handling of this URL, so an ordinary install from it would
    // meet the drop first and leave none for the repair.
    const std::string url = serve(*root_ / "v1.7z", "drop.7z", "ranges,etag,drop=600000");
    EventRecorder recorder;
    ASSERT_TRUE(unpack_archive(*root_ / "v1.7z", game, JobControl{}, recorder.meter(ProgressPhase::Unpacking)));
    // The record must name this URL, since a repair from any other goes straight to a full install
    // and would never fetch parts.
    ASSERT_TRUE(keep_install_record(*root_ / "v1.7z", game, ArchiveOrigin{url, {}}));
    // With all 24 MiB of data files gone, and half of each made of bytes that hardly pack, the
    // parts come to far more than 600000 bytes, so the connection drops in the middle of them.
    for (int i = 0; i < 8; ++i) fs::remove(game / ("data/part" + std::to_string(i) + ".dat"));

    auto record = read_install_record(game);
    ASSERT_TRUE(record && *record);
    auto differing = compare_install((*record)->header, (*record)->segments, game);
    ASSERT_TRUE(differing);
    // Measured while all eight files are missing, so it is the whole need of the first repair. The
    // second may fetch only this less what was kept: with 12000000 needed and 500000 kept,
    // 11500000 plus the header and SLACK.
    const std::uint64_t parts = differing->packed_bytes();
    auto dropped = run(true, url, game);
    ASSERT_FALSE(done(dropped));
    EXPECT_TRUE(unpack_incomplete(game));
    const fs::path copy = game / CACHE_DIR_NAME / ARCHIVE_FILE_NAME;
    EXPECT_TRUE(fs::exists(parts_record_path(copy))) << "what came before the drop is kept";
    // The next one goes on from there: it fetches what the first did not get.
    const std::uint64_t before = server_->bytes_sent("drop.7z");
    LogCapture log("launcher::install");
    auto finished = run(true, url, game);
    ASSERT_TRUE(done(finished)) << last_text(finished);
    std::uint64_t kept = 0;
    // Only a line that begins with this text sets kept; the others leave it alone, so 0 afterwards
    // means that the job never went on from earlier bytes.
    for (const std::string& line : log.lines()) std::sscanf(line.c_str(), "info going on from %" SCNu64, &kept);
    EXPECT_GT(kept, 0u) << "the bytes that came before the drop";
    EXPECT_LE(server_->bytes_sent("drop.7z") - before, parts - kept + header_size(**record) + SLACK);
    EXPECT_EQ(tree(game), read_tree(*root_ / "v1"));
    EXPECT_FALSE(fs::exists(parts_record_path(copy)));
}

TEST_F(RepairTest, AFetchedPartThatFailsItsCrcMakesOneFullInstall) {
    const fs::path game = dir_ / "game";
    const std::string url = serve(*root_ / "v1.7z", "crc.7z", "ranges,etag");
    ASSERT_TRUE(done(run(false, url, game)));
    auto record = read_install_record(game);
    ASSERT_TRUE(record && *record);
    // The server's copy damaged inside its third segment, its header as it was.
    const auto& segment = *(*record)->segments[0].at(2).lzma2;
    // The damage goes into a copy, as the suite's archive is shared with the other tests.
    fs::copy_file(*root_ / "v1.7z", dir_ / "damaged.7z");
    // The middle of the packed segment is well away from its ends and from the header. With the
    // header unchanged the repair still takes this for the recorded archive and asks for parts, so
    // the damage shows only once the part is unpacked.
    flip_byte(dir_ / "damaged.7z", segment.packed_offset + segment.packed_size / 2);
    serve(dir_ / "damaged.7z", "crc.7z", "ranges,etag");
    for (const sevenz::Entry& e : (*record)->header.entries) {
        // Removes each file that shares at least one byte with the segment, so that the repair has
        // to fetch it. For a segment from 4 to 8 MiB, a file from 3 to 6 goes, while files from 1
        // to 4 or from 8 to 11 stay, as touching ends do not count. Entries without data have no
        // place in the segment.
        if (e.has_data && e.offset < segment.unpacked_offset + segment.unpacked_size &&
            e.offset + e.size > segment.unpacked_offset) {
            fs::remove(game / e.name);
        }
    }

    const std::uint64_t before = server_->bytes_sent("crc.7z");
    LogCapture log("launcher::install");
    auto repaired = run(true, url, game);
    ASSERT_FALSE(repaired.empty());
    // The fallback downloads the same damaged file, so it has to fail as well. That the whole
    // archive was tried is seen from the log line and the byte count, not from the outcome.
    EXPECT_TRUE(std::holds_alternative<Failed>(repaired.back())) << "the whole archive is damaged too";
    EXPECT_TRUE(log.contains("installing the whole client")) << "the fetched part failed";
    EXPECT_GE(server_->bytes_sent("crc.7z") - before, fs::file_size(*root_ / "v1.7z")) << "the whole archive came";
    EXPECT_FALSE(log.contains("repair complete"));
}

TEST_F(RepairTest, AServerWithoutRangesMeansAFullInstall) {
    const fs::path game = dir_ / "game";
    const std::string with = serve(*root_ / "v1.7z", "whole.7z", "ranges,etag");
    ASSERT_TRUE(done(run(false, with, game)));
    // The record names the URL without ranges.
    const std::string without = serve(*root_ / "v1.7z", "whole.7z", "etag");
    auto record = read_install_record(game);
    ASSERT_TRUE(record && *record);
    // The options are part of the URL, so the record from the first install names a different one.
    // Left like that, the repair would turn to a full install because of the URL, and the missing
    // ranges would never be put to the test.
    InstallRecord moved = **record;
    moved.origin.url = without;
    ASSERT_TRUE(write_install_record(game, moved));
    fs::remove(game / "data/part3.dat");
    write_file(game / "data/mine.cfg", "the player's own");

    LogCapture log("launcher::install");
    auto repaired = run(true, without, game);
    ASSERT_TRUE(done(repaired)) << last_text(repaired);
    EXPECT_TRUE(log.contains("the server does not serve byte ranges; installing the whole client"));
    auto expected = read_tree(*root_ / "v1");
    expected["data/mine.cfg"] = "the player's own";
    EXPECT_EQ(tree(game), expected);
}

// Two reasons for a full install, one after the other in the same folder: at first there is no
// install at all, then there is one whose record names another URL. The log is captured over both
// runs, but the two messages differ, so neither can stand in for the other.
TEST_F(RepairTest, NoRecordOrAnotherUrlMeansAFullInstall) {
    const fs::path game = dir_ / "game";
    const std::string url = serve(*root_ / "v1.7z", "norecord.7z", "ranges,etag");
    LogCapture log("launcher::install");
    auto first = run(true, url, game);
    ASSERT_TRUE(done(first)) << last_text(first);
    EXPECT_TRUE(log.contains("holds no install record; installing the whole client"));
    EXPECT_EQ(tree(game), read_tree(*root_ / "v1"));

    // The bytes are the same as before under a new name: the URL in the record decides, not what
    // the archive holds.
    const std::string other = serve(*root_ / "v1.7z", "other.7z", "ranges,etag");
    fs::remove(game / "data/part0.dat");
    auto second = run(true, other, game);
    ASSERT_TRUE(done(second)) << last_text(second);
    EXPECT_TRUE(log.contains("the install came from " + url + "; installing the whole client"));
    EXPECT_EQ(tree(game), read_tree(*root_ / "v1"));
}

// Spawns the job (a repair or an install) with thread starts refused and
// tells its first event on standard error; 0 when that is a Failed and
// nothing of the job ran.
int spawn_refused(bool repair, const fs::path& dir) {
    // The test keeps the receiving end itself, because with no worker running the Failed event has
    // to come from the spawn call. It must therefore be waiting once that call returns, and a
    // single try_receive without a wait is enough.
    auto channel = make_event_channel();
    InstallJob job{"https://127.0.0.1:9/client.7z", dir / "game", JobControl{}, ProgressSink(std::move(channel.sender)),
                   trusting_test_ca()};
    with_thread_starts_refused([&] {
        if (repair) spawn_repair(std::move(job));
        else spawn_install(std::move(job));
        return 0;
    });
    InstallEvent event;
    const bool received = channel.receiver.try_receive(event) == EventReceiver::Status::Received;
    const auto* failed = received ? std::get_if<Failed>(&event) : nullptr;
    // The message goes to standard error because that is the output EXPECT_EXIT matches its
    // pattern against.
    std::fprintf(stderr, "%s\n", failed ? failed->message.c_str() : "no Failed event");
    // The game folder is looked for as well, since its presence would show that part of the job
    // had run despite the refusal.
    return failed != nullptr && !fs::exists(dir / "game") ? 0 : 1;
}

// A job whose worker thread cannot start fails with that, as its first and
// only event, for either job.
TEST(SpawnJobDeathTest, AWorkerThatCannotStartFailsTheJob) {
    use_fresh_death_test_processes();
    for (const bool repair : {false, true}) {
        SCOPED_TRACE(repair ? "repair" : "install");
        TempDir dir;
        // The ending is the system's text for EAGAIN, the error for a thread that cannot be
        // started for want of resources.
        const std::string expected = std::string("cannot start the ") + (repair ? "repair" : "install") +
                                     " worker: cannot start a thread: Resource temporarily unavailable";
        // The statement runs in a child process, whose exit code is what spawn_refused returned.
        // _Exit ends it at once, without exit handlers or static destructors that could change the
        // outcome.
        EXPECT_EXIT(std::_Exit(spawn_refused(repair, dir.path())), ::testing::ExitedWithCode(0), expected);
    }
}

}  // namespace

}  // namespace launcher
