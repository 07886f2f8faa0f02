// The unpack step against archives made by 7-Zip with every coder the
// client may use, hand-written archives with hostile names, and damaged ones.

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "unpack/reader_choice.h"
#include "job/chunk.h"
#include "unpack/reader_7z.h"
#include "unpack/unpack.h"
#include "unpack/unpack_plan.h"
#include "sevenz/archive.h"
#include "sevenz/lzma2_scan.h"
#include "support/installer_support.h"
#include "support/log_capture.h"

namespace launcher {

namespace {

using namespace installer_test;

// A small client-like tree: nested folders, an empty file and folder, data
// that compresses well and data that does not, one file spanning several
// chunks.
std::map<std::string, std::string> sample_tree() {
    // The text grows line by line until it holds at least 600000 bytes, so the cut of 200000 bytes
    // for l2.exe below is full length. The number in the line changes with i, which keeps the
    // lines similar but not equal.
    std::string text;
    for (int i = 0; text.size() < 600000; ++i) text += "mesh texture shader level " + std::to_string(i * 37) + "\r\n";
    // A key that ends in a slash stands for an empty folder, and its value is empty. With pieces
    // of 300000 and 200000 bytes, system/l2.exe is 500000 bytes long; engine.dll needs three
    // chunks of 1 MiB.
    return {
        {"system/l2.exe", pattern_bytes(300000, 1) + text.substr(0, 200000)},
        {"system/engine.dll", pattern_bytes(2500000, 2)},
        {"system/config/game.ini", text},
        {"system/config/empty.ini", ""},
        {"maps/", ""},
        {"textures/deep/nested/folder/t.utx", pattern_bytes(70000, 3)},
        {"readme.txt", "hello\n"},
    };
}

// A clock that never moves: only the 4 MiB step sends events, so the
// sequences below are exact however slow the machine is.
MonotonicClock frozen_clock() {
    // The time between two looks at this clock is zero, so no event can fall due by time. A test
    // that counts on exact event lists must use it or a clock of its own making.
    return [] { return std::chrono::steady_clock::time_point{}; };
}

launcher::UnpackOptions on_threads(unsigned threads) {
    launcher::UnpackOptions options;
    options.threads = threads;
    return options;
}

// The unpack with its events' pace on `clock`.
Result<> unpack(const fs::path& archive, const fs::path& dir, EventRecorder& recorder, JobControl control = {},
                const launcher::UnpackOptions& options = {}, MonotonicClock clock = frozen_clock()) {
    // The control comes by value, yet a cancel set before the call is seen inside, as
    // CancelBeforeTheFirstEntryWritesNothing relies on. The tests that cancel from a progress
    // callback call unpack_archive themselves, because they need their own sink instead of the
    // recorder's.
    return unpack_archive(archive, dir, control, recorder.meter(ProgressPhase::Unpacking, std::move(clock)), options);
}

// Usable in a failure message whichever way the result went: error() is asked for only when there
// is an error, and a success is put in words.
std::string error_text(const Result<>& result) { return result ? std::string("success") : result.error().chain(); }

// The unpack's own plan of the archive: its figures and folders only (its
// entries point into the reader's listing, which is gone on return).
UnpackPlan plan_of(const fs::path& archive) {
    // GoogleTest's ASSERT macros need a function that returns void, so this one records the
    // failure with EXPECT and leaves by hand with an empty plan. Callers then see zero folders,
    // and those that index into the folders assert their number first.
    auto reader = open_archive_reader(archive);
    EXPECT_TRUE(reader) << reader.error().chain();
    if (!reader) return {};
    return plan_unpack((*reader)->listing());
}

// The name becomes the last part of the test's name, so it must be unique in its list and hold
// only letters, digits and underscores. The switches go to 7-Zip as they stand.
struct CoderCase {
    const char* name;
    const char* switches;
};

class UnpackCoders : public ::testing::TestWithParam<CoderCase> {};

// The unpacked folder is compared with the source folder as both lie on disk, not with the map:
// read_tree also lists the folders that files lie in, such as "system/", which the map does not
// name.
TEST_P(UnpackCoders, ReproducesTheTreeThatSevenZipPacked) {
    TempDir dir;
    auto tree = sample_tree();
    write_tree(dir / "source", tree);
    make_7z(dir / "source", dir / "client.7z", GetParam().switches);

    EventRecorder recorder;
    auto result = unpack(dir / "client.7z", dir / "install", recorder);
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(read_tree(dir / "install"), read_tree(dir / "source"));

    // The total is the sum of the file contents; the empty file and the folder add nothing. The
    // opening event must already carry it, so the unpack has to know it from the listing before it
    // decodes a byte.
    std::uint64_t total = 0;
    for (const auto& [name, contents] : tree) total += contents.size();
    auto events = recorder.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front(), InstallEvent(Unpacking{0, total}));
    EXPECT_EQ(events.back(), InstallEvent(Unpacking{total, total}));
}

// The cases cover single coders, filters in front of LZMA2, solid and non-solid packing, and a
// header left uncompressed. The second one limits dictionary, block and solid size to 1 MiB, so
// that the work can be divided.
INSTANTIATE_TEST_SUITE_P(
    SevenZip, UnpackCoders,
    ::testing::Values(CoderCase{"Lzma", "-m0=LZMA"},
                      CoderCase{"Lzma2SeveralBlocksAndThreads", "-m0=LZMA2:d=1m:c=1m -mmt=4 -ms=1m"},
                      CoderCase{"Lzma2Default", "-mx5"}, CoderCase{"Bcj", "-mf=BCJ -m0=LZMA2"},
                      CoderCase{"Bcj2", "-mf=BCJ2"}, CoderCase{"Delta", "-mf=Delta:4"},
                      CoderCase{"Ppmd", "-m0=PPMd"}, CoderCase{"Bzip2", "-m0=BZip2"},
                      CoderCase{"Deflate", "-m0=Deflate"}, CoderCase{"Copy", "-m0=Copy"},
                      CoderCase{"NonSolid", "-ms=off"}, CoderCase{"HeaderUncompressed", "-mhc=off"}),
    [](const auto& info) { return std::string(info.param.name); });

// With nothing to decode, the opening and the closing event are equal, and still both are sent: a
// receiver may count on a pair. The inner folder and the empty file in "folder/" check that
// entries without data are made at their own depth.
TEST(Unpack, ArchiveOfEmptyEntriesOnlyReportsZeroTotalAndCreatesThem) {
    TempDir dir;
    write_tree(dir / "source", {{"empty.txt", ""}, {"folder/", ""}, {"folder/inner/", ""}, {"folder/e2", ""}});
    make_7z(dir / "source", dir / "client.7z", "");
    EventRecorder recorder;
    auto result = unpack(dir / "client.7z", dir / "install", recorder);
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(read_tree(dir / "install"), read_tree(dir / "source"));
    EXPECT_EQ(recorder.events(), (std::vector<InstallEvent>{Unpacking{0, 0}, Unpacking{0, 0}}));
}

// With the clock standing still, the events come at 0, 4 and 8 MiB, and the last MiB is reported
// by the closing event. The repaint count shows that the receiver is woken once for each of the
// four.
TEST(Unpack, NineMebibyteFileReportsEveryFourMebibytesAndTheEnd) {
    TempDir dir;
    write_tree(dir / "source", {{"big.pak", pattern_bytes(9 * MiB, 9)}});
    make_7z(dir / "source", dir / "client.7z", "-mx1");
    EventRecorder recorder;
    ASSERT_TRUE(unpack(dir / "client.7z", dir / "install", recorder));
    EXPECT_EQ(recorder.events(), (std::vector<InstallEvent>{Unpacking{0, 9 * MiB}, Unpacking{4 * MiB, 9 * MiB},
                                                            Unpacking{8 * MiB, 9 * MiB}, Unpacking{9 * MiB, 9 * MiB}}));
    EXPECT_EQ(recorder.repaints(), 4);
}

// No single file reaches the 4 MiB step, each being 1.5 MiB long, so a count that started again
// with an entry would send no event in between. Of 7.5 MiB in total, the next step at 8 MiB is not
// reached, and the end follows.
TEST(Unpack, ProgressCountsAcrossEntries) {
    TempDir dir;
    std::map<std::string, std::string> tree;
    for (int i = 0; i < 5; ++i) tree["part" + std::to_string(i)] = pattern_bytes(3 * MiB / 2, 20 + i);
    write_tree(dir / "source", tree);
    make_7z(dir / "source", dir / "client.7z", "-m0=Copy");
    EventRecorder recorder;
    ASSERT_TRUE(unpack(dir / "client.7z", dir / "install", recorder));
    // Chunks of 1 MiB and 0.5 MiB: 1, 1.5, 2.5, 3, 4 (due), 4.5, 5.5, 6, 7, 7.5.
    const std::uint64_t total = 15 * MiB / 2;
    EXPECT_EQ(recorder.events(),
              (std::vector<InstallEvent>{Unpacking{0, total}, Unpacking{4 * MiB, total}, Unpacking{total, total}}));
}

// --- Names ----------------------------------------------------------------------

// An archive in one block holding the hostile names between good entries.
std::string hostile_spec(const char* coder) {
    // The JSON sits in a raw string, so its backslashes reach the JSON parser doubled and come out
    // single: the name written C:\\x.txt here is C:\x.txt in the archive, the same text as the
    // ordinary C++ literal in the test below.
    return std::string(R"({"coder": ")") + coder + R"(", "entries": [
        {"name": "first.txt", "kind": "file", "text": "first"},
        {"name": "../evil.txt", "kind": "file", "text": "evil 1"},
        {"name": "/abs.txt", "kind": "file", "text": "evil 2"},
        {"name": "C:\\x.txt", "kind": "file", "text": "evil 3"},
        {"name": "a/../../b", "kind": "file", "text": "evil 4"},
        {"name": "//server/share/f", "kind": "file", "text": "evil 5"},
        {"name": "x/C:evil.exe", "kind": "file", "text": "evil 6"},
        {"name": "\\\\?\\C:\\v.txt", "kind": "file", "text": "evil 7"},
        {"name": ".", "kind": "dir"},
        {"name": "./", "kind": "file", "text": "evil 8"},
        {"name": "sub\\dir\\file.bin", "kind": "file", "size": 300000},
        {"name": "./a.txt", "kind": "file", "text": "dot a"},
        {"name": "late/inner.txt", "kind": "file", "text": "before its folder"},
        {"name": "late", "kind": "dir"},
        {"name": "empty.txt", "kind": "file", "text": ""},
        {"name": "link", "kind": "link", "target": "/etc"},
        {"name": "link/passwd-copy", "kind": "file", "text": "not through the link"},
        {"name": "été.txt", "kind": "file", "text": "non-ascii"},
        {"name": "last.txt", "kind": "file", "text": "last"}
    ]})";
}

class UnpackHostileNames : public ::testing::TestWithParam<const char*> {};

// The install folder lies two levels down, so that a name climbing one level lands in "jail",
// where the test can see it. The good entries after a refused one must still come out whole, which
// in a solid block means its bytes are decoded and passed over.
TEST_P(UnpackHostileNames, SkipsEachWithAWarningAndKeepsTheEntriesAfterIt) {
    TempDir dir;
    write_7z(hostile_spec(GetParam()), dir / "client.7z");
    fs::path install = dir / "jail" / "install";
    LogCapture log("launcher::install");
    EventRecorder recorder;
    auto result = unpack(dir / "client.7z", install, recorder);
    ASSERT_TRUE(result) << error_text(result);

    // An entry given by size and not by text has contents made by this formula, which must stay
    // equal to the one in the archive helper. It begins 3, 10, 17; at i = 36 it gives 255 and at i
    // = 37 it wraps to 6.
    std::string sub(300000, '\0');
    for (std::size_t i = 0; i < sub.size(); ++i) sub[i] = static_cast<char>((i * 7 + 3) % 256);
    // "sub/", "sub/dir/" and "link/" have no folder entry in the archive: they are made because a
    // file lies in them. As the link entry is skipped, "link" is an ordinary folder and
    // passwd-copy stays inside the install folder.
    std::map<std::string, std::string> expected = {
        {"first.txt", "first"},     {"sub/", ""},
        {"sub/dir/", ""},           {"sub/dir/file.bin", sub},
        {"a.txt", "dot a"},         {"late/", ""},
        {"late/inner.txt", "before its folder"},
        {"empty.txt", ""},          {"link/", ""},
        {"link/passwd-copy", "not through the link"},
        {"été.txt", "non-ascii"},   {"last.txt", "last"},
    };
    EXPECT_EQ(read_tree(install), expected);
    // Nothing landed beside the install folder or at the root.
    EXPECT_EQ(read_tree(dir / "jail").size(), expected.size() + 1);
    EXPECT_FALSE(fs::exists("/abs.txt"));
    EXPECT_FALSE(fs::exists(dir / "jail" / "evil.txt"));

    // The warning carries the name as the archive spells it, not a normalised one. These seven and
    // the file named "./" make up the eight lines counted below.
    for (const char* name : {"../evil.txt", "/abs.txt", "C:\\x.txt", "a/../../b", "//server/share/f", "x/C:evil.exe",
                             "\\\\?\\C:\\v.txt"}) {
        EXPECT_TRUE(log.contains(std::string("skipping entry outside the install dir: ") + name)) << name;
    }
    EXPECT_TRUE(log.contains("skipping link entry: link"));
    auto lines = log.lines();
    // The folder entry "." is the archive's root, the install folder: no
    // warning; a file named "./" is one.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("warning skipping entry outside"); }),
              8);
    // Whole lines are compared here, since the warning for the file "./" begins with the very text
    // that must not occur for the folder ".".
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "warning skipping entry outside the install dir: ."), 0);

    // Skipped data counts in the total but never in done; the end still
    // reports done = total.
    auto events = recorder.events();
    // The data stays far below the 4 MiB step and the clock stands still, so nothing comes between
    // the opening and the closing event.
    ASSERT_EQ(events.size(), 2u);
    auto first = std::get<Unpacking>(events.front());
    EXPECT_EQ(first.done, 0u);
    // The terms are the lengths of the texts: 5 for "first", seven refused files of 6 bytes, 6
    // more for "./", then the rest. That makes 300108 bytes, of which 48 are skipped, so the
    // closing event has to report 300108 although only 300060 were written.
    EXPECT_EQ(first.total, 300000u + 5 + 6 * 7 + 6 + 5 + 17 + 20 + 9 + 4);
    EXPECT_EQ(events.back(), InstallEvent(Unpacking{first.total, first.total}));
}

// The same entries run once stored and once through LZMA2, so what is skipped and what is kept may
// not depend on the coder.
INSTANTIATE_TEST_SUITE_P(Coders, UnpackHostileNames, ::testing::Values("copy", "lzma2"));

// Names Windows cannot hold as files are skipped on every platform alike, the
// entries around them unpacked.
TEST(Unpack, SkipsNamesWindowsCannotHold) {
    TempDir dir;
    // The list holds device names, bare, with an extension and in a subfolder, then names with a
    // colon, with a dot or space at the end, and with a forbidden character. On Windows the one
    // after l2.exe would address a stream of the game's own file.
    const std::vector<std::string> refused = {"aux", "nul.txt", "COM1", "sub/CON", "CONIN$", "ab:stream",
                                              "system/l2.exe:Zone.Identifier", "name.", "name ", "a|b"};
    std::string entries = R"({"coder": "lzma2", "entries": [{"name": "first.txt", "kind": "file", "text": "first"},)"
                       R"({"name": "system/l2.exe", "kind": "file", "text": "game"},)";
    // The names are pasted into the JSON without escaping, so a name added to the list must not
    // hold a quote or a backslash.
    for (const auto& name : refused) entries += R"({"name": ")" + name + R"(", "kind": "file", "text": "refused"},)";
    entries += R"({"name": "last.txt", "kind": "file", "text": "last"}]})";
    write_7z(entries, dir / "client.7z");
    LogCapture log("launcher::install");
    EventRecorder recorder;
    auto result = unpack(dir / "client.7z", dir / "install", recorder);
    ASSERT_TRUE(result) << error_text(result);
    // There is no "sub/" in the result: its only entry, sub/CON, is skipped, and a skipped entry
    // must not leave its parent folder behind.
    EXPECT_EQ(read_tree(dir / "install"), (std::map<std::string, std::string>{{"first.txt", "first"},
                                                                              {"system/", ""},
                                                                              {"system/l2.exe", "game"},
                                                                              {"last.txt", "last"}}));
    auto lines = log.lines();
    // Only the beginning and the end of the warning are checked, because the reason in the middle
    // may differ from name to name. The colon and space before the name keep a longer name from
    // matching by its tail.
    for (const auto& name : refused) {
        EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& line) {
            return line.starts_with("warning skipping entry ") && line.ends_with(": " + name);
        })) << name;
    }
}

// The old a.txt is 5000 bytes long and the new one 3, so a file opened without truncating would
// keep the old tail. The empty entry carries no data and still has to clear what was there;
// keep.txt, unknown to the archive, is left alone.
TEST(Unpack, TruncatesExistingFilesAndReplacesNothingElse) {
    TempDir dir;
    write_tree(dir / "source", {{"a.txt", "new"}, {"empty.txt", ""}});
    make_7z(dir / "source", dir / "client.7z", "");
    write_tree(dir / "install", {{"a.txt", std::string(5000, 'o')}, {"empty.txt", "old contents"}, {"keep.txt", "k"}});
    EventRecorder recorder;
    ASSERT_TRUE(unpack(dir / "client.7z", dir / "install", recorder));
    EXPECT_EQ(read_tree(dir / "install"),
              (std::map<std::string, std::string>{{"a.txt", "new"}, {"empty.txt", ""}, {"keep.txt", "k"}}));
}

// --- Failures ---------------------------------------------------------------------

enum class Damage { Missing, NotAnArchive, Truncated, FlippedData, BadCrc, EncryptedData, EncryptedHeader, Deflate64 };

// The prefix tells at which stage the failure shows: "cannot open" while the archive is opened and
// its header read, "unpacking failed" once the decoding has begun. Moving a check from one stage
// to the other changes the message a user sees.
struct DamageCase {
    const char* name;
    Damage damage;
    const char* prefix;  // the message begins with it ("{}" stands for the archive path)
    const char* cause;   // and contains this
};

class UnpackDamaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(UnpackDamaged, FailsWithTheReadersTextAndNoFinalEvent) {
    TempDir dir;
    fs::path archive = dir / "client.7z";
    auto tree = std::map<std::string, std::string>{{"a.bin", pattern_bytes(3 * MiB, 5)}, {"b.txt", "bbb"}};
    write_tree(dir / "source", tree);
    switch (GetParam().damage) {
    case Damage::Missing:
        break;
    case Damage::NotAnArchive:
        write_file(archive, "<!doctype html><html><body>Welcome</body></html>");
        break;
    // A 7z archive keeps its header at the end of the file, so cutting it in half takes the header
    // away. The failure therefore comes on opening, although half of the data is still there.
    case Damage::Truncated: {
        make_7z(dir / "source", archive, "-m0=Copy");
        fs::resize_file(archive, fs::file_size(archive) / 2);
        break;
    }
    // The contents hardly compress, so the packed data is close to 3 MiB long and the highest
    // offset, 1500000, lies well inside it. The header at the end stays whole: the archive opens,
    // and the damage is met while decoding.
    case Damage::FlippedData: {
        make_7z(dir / "source", archive, "-m0=LZMA2");
        std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
        for (std::streamoff at : {100000, 100001, 100002, 1500000}) {
            file.seekp(at);
            file.put('\x5a');
        }
        break;
    }
    case Damage::BadCrc:
        write_7z(R"({"coder": "copy", "bad_crc": true, "entries": [{"name": "a.bin", "kind": "file", "size": 5000}]})",
                 archive);
        break;
    // With a password alone only the file data is encrypted, and the listing can still be read, so
    // this case fails while unpacking. The next one hides the header too and fails on opening.
    case Damage::EncryptedData:
        make_7z(dir / "source", archive, "-psecret");
        break;
    case Damage::EncryptedHeader:
        make_7z(dir / "source", archive, "-psecret -mhe=on");
        break;
    case Damage::Deflate64:
        make_7z(dir / "source", archive, "-m0=Deflate64");
        break;
    }

    EventRecorder recorder;
    auto result = unpack(archive, dir / "install", recorder);
    ASSERT_FALSE(result);
    std::string prefix = GetParam().prefix;
    // The path is not known when the table of cases is built, so it is put in here, in place of
    // the first pair of braces.
    if (auto at = prefix.find("{}"); at != std::string::npos) prefix.replace(at, 2, archive.string());
    EXPECT_TRUE(result.error().chain().starts_with(prefix)) << result.error().chain();
    EXPECT_NE(result.error().chain().find(GetParam().cause), std::string::npos) << result.error().chain();
    if (prefix.starts_with("unpacking failed: ")) {
        // One message: the reader's text is part of it, not a separate cause.
        EXPECT_EQ(result.error().messages().size(), 1u);
    }
    // A failure on opening may leave the list empty, and then the loop checks nothing. Where there
    // are events, the opening one with done at 0 is allowed, while a count that reached the total
    // would tell the user of a finished unpack.
    auto events = recorder.events();
    for (const auto& event : events) {
        auto progress = std::get<Unpacking>(event);
        EXPECT_TRUE(progress.done == 0 || progress.done < progress.total) << "no final event after a failure";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Archives, UnpackDamaged,
    ::testing::Values(
        DamageCase{"Missing", Damage::Missing, "cannot open {}: ", "No such file or directory (os error 2)"},
        DamageCase{"NotAnArchive", Damage::NotAnArchive, "cannot open {}: ", ""},
        DamageCase{"Truncated", Damage::Truncated, "cannot open {}: ", ""},
        DamageCase{"FlippedData", Damage::FlippedData, "unpacking failed: ", ""},
        DamageCase{"BadCrc", Damage::BadCrc, "unpacking failed: ", "CRC"},
        DamageCase{"EncryptedData", Damage::EncryptedData, "unpacking failed: ", "encrypted"},
        DamageCase{"EncryptedHeader", Damage::EncryptedHeader, "cannot open {}: ", ""},
        // Neither reader decodes it: refused at the header, in words.
        DamageCase{"UnsupportedCoder", Damage::Deflate64, "cannot open {}: ",
                   "packed with the Deflate64 method, which the launcher cannot unpack; repack with LZMA2"}),
    [](const auto& info) { return std::string(info.param.name); });

// A password the launcher has none of fails the unpack with the kind callers
// branch on, whether it guards the data or the header; another coder that
// only libarchive lacks does not.
TEST(Unpack, EncryptedArchivesFailAsEncrypted) {
    // The flag tells whether the error must be of the kind Encrypted. Deflate64 is here as the
    // counterexample: it is refused as well, but no password would help.
    struct Case {
        const char* switches;
        bool encrypted;
    };
    TempDir dir;
    write_tree(dir / "source", {{"system/l2.exe", pattern_bytes(100000, 3)}, {"b.txt", "bbb"}});
    for (const Case c : {Case{"-psecret", true}, Case{"-psecret -mhe=on", true}, Case{"-m0=Deflate64", false}}) {
        fs::path archive = dir / (std::string(c.switches) + ".7z");
        make_7z(dir / "source", archive, c.switches);
        EventRecorder recorder;
        auto result = unpack(archive, dir / "install", recorder);
        ASSERT_FALSE(result) << c.switches;
        EXPECT_EQ(result.error().is(ErrorKind::Encrypted), c.encrypted) << c.switches << ": " << result.error().chain();
        // The switches are turned into a std::string because comparing two char pointers would
        // compare addresses. Only this archive is planned: with the header encrypted too there is
        // no listing to plan from, and plan_of would record a failure.
        if (c.switches == std::string("-psecret")) {
            auto plan = plan_of(archive);
            EXPECT_TRUE(plan.encrypted);
            EXPECT_TRUE(std::ranges::all_of(plan.folders, [](const ArchiveFolder& f) { return f.encrypted; }));
        }
    }
}

// libarchive's archives follow the plan's rules as the own reader's do: the
// later of two entries for one file wins, links are skipped.
TEST(Unpack, TheLibarchivePathFollowsTheSameEntryRules) {
    // The -snl switch stores the symbolic link as a link instead of following it. The two files
    // differ in length and contents, so their bytes tell which entry a file on disk came from.
    TempDir dir;
    const std::string lower = pattern_bytes(300000, 5), upper = pattern_bytes(200000, 6);
    write_tree(dir / "source", {{"pack.dat", lower}, {"PACK.DAT", upper}, {"keep.txt", "k"}});
    fs::create_symlink("/etc", dir / "source" / "link");
    make_7z(dir / "source", dir / "client.7z", "-snl -m0=BZip2");
    auto plan = plan_of(dir / "client.7z");
    // The packing must be one the own reader does not support; otherwise the test would pass
    // without going through libarchive. The assertion before it guards front() against an empty
    // list.
    ASSERT_FALSE(plan.folders.empty());
    EXPECT_FALSE(plan.folders.front().supported);
    LogCapture log("launcher::install");
    EventRecorder recorder;
    auto result = unpack(dir / "client.7z", dir / "install", recorder);
    ASSERT_TRUE(result) << error_text(result);
    auto tree = read_tree(dir / "install");
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree["keep.txt"], "k");
    tree.erase("keep.txt");
    // Which of the two names comes later depends on the order in which 7-Zip stored them, so the
    // test takes the name that survived, expects that entry's bytes under it, and expects the
    // warning to name the other one.
    const auto& [name, bytes] = *tree.begin();
    EXPECT_TRUE(bytes == (name == "pack.dat" ? lower : upper)) << name << " holds bytes of the other entry";
    EXPECT_TRUE(log.contains(fmt::format("skipping entry that a later entry of the same name replaces: {}",
                                         name == "pack.dat" ? "PACK.DAT" : "pack.dat")));
    EXPECT_TRUE(log.contains("skipping link entry: link"));
    // The plan's total still holds the data of the replaced entry, 500001 bytes in all, and the
    // closing event reports that figure and not the smaller amount written.
    EXPECT_EQ(recorder.events().back(), InstallEvent(Unpacking{plan.total, plan.total}));
}

TEST(Unpack, FolderThatCannotBeCreatedFailsAndKeepsWhatWasWritten) {
    TempDir dir;
    write_7z(R"({"coder": "copy", "entries": [
        {"name": "ok.txt", "kind": "file", "text": "ok"},
        {"name": "blocked/inner.txt", "kind": "file", "text": "x"}]})",
             dir / "client.7z");
    // A plain file already has the name that the archive needs for a folder, so creating the
    // folder fails whatever rights the test runs with.
    write_tree(dir / "install", {{"blocked", "a file where a folder is needed"}});
    EventRecorder recorder;
    auto result = unpack(dir / "client.7z", dir / "install", recorder);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().chain().starts_with("unpacking failed: ")) << result.error().chain();
    EXPECT_NE(result.error().chain().find("(os error "), std::string::npos) << result.error().chain();
    // The folder it is about is named.
    EXPECT_EQ(result.error().chain(), fmt::format("unpacking failed: cannot create {}: Not a directory (os error 20)",
                                                  (dir / "install" / "blocked").string()));
    // A failed unpack does not take back what it has done: the file written before the error keeps
    // its contents.
    EXPECT_EQ(read_file(dir / "install" / "ok.txt"), "ok");
}

// The file-system errors of the unpack name the file or folder they are about.
TEST(Unpack, AReadOnlyVolumeIsNamed) {
    TempDir dir;
    fs::path small = dir / "small";
    SmallDisk disk(small);
    // Mounting needs rights that a test machine may not grant, hence the skip. The remount is
    // tried only if the first mount worked, as the second operand is not evaluated otherwise.
    if (!disk.mounted() || !run("mount -o remount,ro " + quote(small))) GTEST_SKIP() << "cannot mount a read-only tmpfs here";
    write_7z(R"({"coder": "lzma2", "entries": [{"name": "system/l2.exe", "kind": "file", "text": "game"}]})",
             dir / "client.7z");
    EventRecorder recorder;
    auto result = unpack(dir / "client.7z", small / "install", recorder);
    ASSERT_FALSE(result);
    // The message names the folder the entry needs, "system", although its parent "install" does
    // not exist either and could not be made.
    EXPECT_EQ(result.error().chain(), fmt::format("unpacking failed: cannot create {}: Read-only file system (os error 30)",
                                                  (small / "install" / "system").string()));
}

TEST(Unpack, TwoEntriesForOneFileNeverMixTheirBytes) {
    // Names that differ only in letter case are one file on Windows. Packed
    // non-solid, each is a folder of its own and both decode at once; the
    // later entry wins whole, as in a sequential unpack.
    TempDir dir;
    // The lengths differ, so a mix would show both ways: the longer file's tail behind the shorter
    // one's bytes, or blocks of one inside the other.
    const std::string lower = pattern_bytes(3 * MiB, 5), upper = pattern_bytes(2 * MiB, 6);
    write_tree(dir / "source", {{"pack.dat", lower}, {"PACK.DAT", upper}});
    make_7z(dir / "source", dir / "client.7z", "-ms=off -m0=LZMA2");
    LogCapture log("launcher::install");
    EventRecorder recorder;
    auto result = unpack(dir / "client.7z", dir / "install", recorder);
    ASSERT_TRUE(result) << error_text(result);
    auto tree = read_tree(dir / "install");
    ASSERT_EQ(tree.size(), 1u);
    const auto& [name, bytes] = *tree.begin();
    // Comparing inside EXPECT_TRUE keeps megabytes of file contents out of the failure message,
    // which EXPECT_EQ would print.
    EXPECT_TRUE(bytes == (name == "pack.dat" ? lower : upper)) << name << " holds bytes of the other entry";
    EXPECT_TRUE(log.contains(fmt::format("skipping entry that a later entry of the same name replaces: {}",
                                         name == "pack.dat" ? "PACK.DAT" : "pack.dat")));
}

TEST(Unpack, TheWriteHookRunsOnceBeforeTheFirstWriteAndNeverWhenNothingIsWritten) {
    // The install job marks an unpack as begun from this hook; an archive
    // that cannot be read must leave an earlier installation unmarked.
    TempDir dir;
    write_tree(dir / "source", {{"sub/a.txt", "a"}, {"empty.txt", ""}});
    make_7z(dir / "source", dir / "client.7z", "-m0=LZMA2");
    make_7z(dir / "source", dir / "bzip2.7z", "-m0=BZip2");  // through libarchive
    write_file(dir / "junk.7z", "<html>not an archive</html>");
    struct Case {
        const char* archive;
        int calls;
    };
    for (const Case c : {Case{"client.7z", 1}, Case{"bzip2.7z", 1}, Case{"junk.7z", 0}}) {
        // A folder for each archive, so that what one case unpacked cannot make the next one's
        // folder look written to.
        fs::path install = dir / (std::string("into-") + c.archive);
        launcher::UnpackOptions options;
        int calls = 0;
        bool empty_then = false;
        // The state of the folder is taken inside the hook, at the moment it runs; after the
        // unpack it could no longer be told. Existence is asked first because is_empty throws for
        // a path that is not there. Returning success lets the unpack go on.
        options.before_writing = [&](const UnpackPlan&) -> Result<> {
            ++calls;
            empty_then = !fs::exists(install) || fs::is_empty(install);
            return {};
        };
        EventRecorder recorder;
        auto result = unpack(dir / c.archive, install, recorder, {}, options);
        EXPECT_EQ(calls, c.calls) << c.archive;
        // The junk archive has no success and no moment of writing to check: for it, the count of
        // zero is the whole test.
        if (c.calls == 0) continue;
        EXPECT_TRUE(result) << c.archive << ": " << error_text(result);
        EXPECT_TRUE(empty_then) << c.archive << ": something was written before the hook";
    }
}

TEST(Unpack, AClientLargerThanTheFreeSpaceFailsBeforeWritingAnything) {
    TempDir dir;
    fs::path small = dir / "small";
    SmallDisk disk(small);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    // The packed copy lies on the ordinary disk and only the target is small, so the shortage is
    // met by the unpack alone: 3 MiB of client against a tmpfs of 1 MiB.
    write_tree(dir / "source", {{"big.pak", pattern_bytes(3 * MiB, 4)}});
    make_7z(dir / "source", dir / "client.7z", "-m0=Copy");
    EventRecorder recorder;
    launcher::UnpackOptions options;
    bool hook_ran = false;
    options.before_writing = [&](const UnpackPlan&) -> Result<> {
        hook_ran = true;
        return {};
    };
    auto result = unpack(dir / "client.7z", small / "install", recorder, {}, options);
    EXPECT_FALSE(hook_ran) << "an unpack that writes nothing does not mark itself as begun";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(),
              fmt::format("not enough disk space in {}: the client needs 3.0 MB, 1.0 MB free",
                          display_path(small / "install")));
    // The space check comes before the hook, before the install folder is created and before the
    // opening event, so a refused unpack leaves no trace on the disk or in the progress.
    EXPECT_FALSE(fs::exists(small / "install"));
    EXPECT_TRUE(recorder.events().empty());
}

TEST(Unpack, FullDiskFailsWithTheSystemsText) {
    // The bytes fit, the blocks do not: 300 files of 2 KiB are 600 KB of data
    // but take a 4 KiB page each on the 1 MiB tmpfs. The space check passes
    // and the disk fills while writing.
    TempDir dir;
    fs::path small = dir / "small";
    SmallDisk disk(small);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::map<std::string, std::string> files;
    // The files hold 300 times 2048 bytes, 614400 in all, which is less than the 1048576 of the
    // disk. In pages of 4096 bytes they need 1228800, so the disk is full after at most 256 of
    // them.
    for (unsigned i = 0; i < 300; ++i) files[fmt::format("f{:03}.txt", i)] = pattern_bytes(2048, i);
    write_tree(dir / "source", files);
    make_7z(dir / "source", dir / "client.7z", "-m0=LZMA2");
    EventRecorder recorder;
    auto result = unpack(dir / "client.7z", small / "install", recorder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "unpacking failed: No space left on device (os error 28)");
}

// --- Cancel -----------------------------------------------------------------------

TEST(Unpack, CancelDuringALargeFileLeavesItAtTheLastWrittenChunk) {
    TempDir dir;
    // The name of the second file sorts behind the first, so it is packed after it and must not
    // exist when the cancel strikes inside big.pak.
    write_tree(dir / "source", {{"big.pak", pattern_bytes(9 * MiB, 7)}, {"zz-after.txt", "after"}});
    make_7z(dir / "source", dir / "client.7z", "-m0=Copy");
    JobControl control;
    auto channel = make_event_channel();
    int repaints = 0;
    // The second event is the one at 4 MiB; "Cancel" is pressed right then.
    ProgressSink sink(std::move(channel.sender), [&] {
        // The sink calls this once for each event, on the way through the unpack. The control is
        // captured by reference, so the cancel reaches the very job that is running, between one
        // chunk and the next.
        if (++repaints == 2) control.cancel();
    });
    ProgressEvents unpacking(sink, ProgressPhase::Unpacking);
    auto result = unpack_archive(dir / "client.7z", dir / "install", control, unpacking);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "cancelled");
    // Four chunks of 1 MiB were written when the event went out, and the cancel is seen before the
    // fifth. The partial file stays, and the next check shows that it is a true beginning of the
    // original.
    EXPECT_EQ(fs::file_size(dir / "install" / "big.pak"), 4 * MiB);
    EXPECT_EQ(read_file(dir / "install" / "big.pak"), pattern_bytes(9 * MiB, 7).substr(0, 4 * MiB));
    EXPECT_FALSE(fs::exists(dir / "install" / "zz-after.txt"));
}

TEST(Unpack, CancelBeforeTheFirstEntryWritesNothing) {
    TempDir dir;
    write_tree(dir / "source", {{"a.txt", "a"}});
    make_7z(dir / "source", dir / "client.7z", "");
    JobControl control;
    control.cancel();
    EventRecorder recorder;
    auto result = unpack(dir / "client.7z", dir / "install", recorder, control);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "cancelled");
    EXPECT_FALSE(fs::exists(dir / "install" / "a.txt"));
    // The opening event goes out even for a job cancelled beforehand; its total of 1 is the single
    // byte of a.txt. The cancel is noticed before that byte is written.
    EXPECT_EQ(recorder.events(), (std::vector<InstallEvent>{Unpacking{0, 1}}));
}

// --- The parallel reader ---------------------------------------------------------

// Text and noise in turns, so that LZMA2 both compresses chunks and, in the
// noise, stores them.
std::string mixed_bytes(std::size_t size, unsigned seed) {
    // Each round adds 48 KiB of text and 256 KiB of noise, 304 KiB together, so at its start the
    // string is exactly `at` bytes long. The first round ends at byte 311296, which is where the
    // second one begins.
    std::string bytes;
    std::string noise = pattern_bytes(size, seed);
    for (std::size_t at = 0; at < size; at += 304 * 1024) {
        for (int i = 0; bytes.size() < std::min(size, at + 48 * 1024); ++i) bytes += "level " + std::to_string(i % 977) + " ";
        // The loop above runs past its goal by part of a word; cutting back puts the noise at an
        // exact offset. Near the end both limits fall to `size`, and the noise then adds nothing.
        bytes.resize(std::min(size, at + 48 * 1024));
        bytes += noise.substr(bytes.size(), std::min<std::size_t>(256 * 1024, size - bytes.size()));
    }
    bytes.resize(size);
    return bytes;
}

// A 1 MiB dictionary on 4 threads: 7-Zip restarts the dictionary every
// 4 MiB, so this tree decodes as several segments.
constexpr const char* SEGMENTED = "-m0=LZMA2:d=1m -mmt=4 -mhc=off";

std::map<std::string, std::string> segmented_tree() {
    // With a restart at 4, 8 and 12 MiB and the files packed in this order, the straddler runs
    // from 3 MiB + 12345 to 10 MiB + 13122 and crosses two borders, while last.bin crosses the
    // third. The odd byte counts keep file ends off the chunk and segment borders.
    return {{"a/first.bin", mixed_bytes(3 * MiB + 12345, 1)},
            {"a/straddler.bin", mixed_bytes(7 * MiB + 777, 2)},
            {"b/last.bin", mixed_bytes(5 * MiB + 3, 3)}};
}

// The segments of the archive's only folder, with their places in the file.
std::vector<launcher::sevenz::Lzma2Segment> segments_of(const fs::path& archive) {
    auto opened = launcher::sevenz::open_archive(archive);
    EXPECT_TRUE(opened);
    const auto& header = opened->header;
    // Only folder 0 is scanned, so the archive must be packed as one solid block. Pack offsets
    // count from the end of the signature header, and adding its size gives the place in the file
    // that the scan expects.
    EXPECT_EQ(header.folders.size(), 1u);
    auto scanned = launcher::sevenz::scan_lzma2(*opened->source,
                                                launcher::sevenz::SIGNATURE_HEADER_SIZE + header.pack_offsets[0],
                                                header.pack_sizes[0], header.folders[0].unpack_size());
    EXPECT_TRUE(scanned);
    return *scanned;
}

// Counts what the scan reads through it.
class CountingSource final : public launcher::sevenz::ByteSource {
public:
    explicit CountingSource(const launcher::sevenz::ByteSource& inner) : inner_(inner) {}
    std::uint64_t size() const override { return inner_.size(); }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override {
        // The counter takes the size asked for, not the bytes that came back, so an oversized
        // window shows even where the file ends early.
        ++reads;
        asked += into.size();
        return inner_.read_at(offset, into);
    }
    // The counters are mutable because read_at is const in the interface. They are plain integers
    // without a lock, so the source is for a scan on one thread.
    mutable std::uint64_t reads = 0, asked = 0;

private:
    // Held by reference: the wrapped source must outlive this one.
    const launcher::sevenz::ByteSource& inner_;
};

TEST(UnpackParallel, TheChunkScanReadsLittleMoreThanTheHeadersOfSevenZipsChunks) {
    TempDir dir;
    write_tree(dir / "source", segmented_tree());
    make_7z(dir / "source", dir / "client.7z", SEGMENTED);
    auto opened = launcher::sevenz::open_archive(dir / "client.7z");
    ASSERT_TRUE(opened);
    const auto& header = opened->header;
    const std::uint64_t offset = launcher::sevenz::SIGNATURE_HEADER_SIZE + header.pack_offsets[0];
    CountingSource counting(*opened->source);
    auto scanned = launcher::sevenz::scan_lzma2(counting, offset, header.pack_sizes[0], header.folders[0].unpack_size());
    ASSERT_TRUE(scanned) << scanned.error().chain();
    const auto expected = segments_of(dir / "client.7z");
    ASSERT_EQ(scanned->size(), expected.size());
    // Running sums of the segments passed so far. Comparing each segment's offsets with them
    // proves that the segments lie end to end, without a gap or an overlap, in the packed data as
    // well as in the output.
    std::uint64_t packed = 0, unpacked = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& got = (*scanned)[i];
        EXPECT_EQ(got.packed_offset, offset + packed) << i;
        EXPECT_EQ(got.unpacked_offset, unpacked) << i;
        EXPECT_EQ(got.packed_size, expected[i].packed_size) << i;
        EXPECT_EQ(got.unpacked_size, expected[i].unpacked_size) << i;
        EXPECT_EQ(got.lzma_bytes, expected[i].lzma_bytes) << i;
        packed += got.packed_size;
        unpacked += got.unpacked_size;
    }
    EXPECT_EQ(packed + 1, header.pack_sizes[0]);  // and the stream's end byte
    EXPECT_EQ(unpacked, header.folders[0].unpack_size());
    // A chunk holds at most 2 MiB of output, and 7-Zip's lie KiB apart: a
    // read per chunk of a few hundred bytes, not a window of 8 KiB each.
    EXPECT_GE(counting.reads, unpacked / (2 * MiB));
    EXPECT_LT(counting.asked, counting.reads * 1024) << counting.reads << " reads";
}

void patch_byte(const fs::path& file, std::uint64_t at, char value) {
    // Opening for reading and writing keeps the contents; with out alone the file would be cut to
    // nothing. One byte is replaced, so the length and the offsets of everything after it stay as
    // they were.
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(at));
    out.put(value);
}

TEST(UnpackParallel, FilesStraddlingSegmentsComeOutByteExactOnEveryThreadCount) {
    TempDir dir;
    auto tree = segmented_tree();
    write_tree(dir / "source", tree);
    make_7z(dir / "source", dir / "client.7z", SEGMENTED);
    auto plan = plan_of(dir / "client.7z");
    ASSERT_EQ(plan.folders.size(), 1u);
    EXPECT_GE(plan.folders[0].segments, 4u);
    // The archive has a single folder, so its segments are the whole of the work that can be
    // shared out, and the two figures must agree.
    EXPECT_EQ(plan.parallel_parts, plan.folders[0].segments);
    EXPECT_EQ(plan.total, 15 * MiB + 12345 + 777 + 3);

    for (unsigned threads : {1u, 2u, 4u, 0u}) {
        fs::path install = dir / ("install-" + std::to_string(threads));
        EventRecorder recorder;
        auto result = unpack(dir / "client.7z", install, recorder, {}, on_threads(threads));
        ASSERT_TRUE(result) << threads << ": " << error_text(result);
        EXPECT_EQ(read_tree(install), read_tree(dir / "source")) << threads;
        // Counted across threads: every step of 4 MiB, done only growing.
        auto events = recorder.events();
        std::uint64_t last = 0;
        // The loop leaves out the opening and the closing event, which do not follow the step.
        // Writing the bound as i + 1 avoids the underflow that size() - 1 would have on an empty
        // list.
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            auto progress = std::get<Unpacking>(events[i]);
            // The step is noticed when a whole chunk has been counted, so an event may overshoot
            // it by less than one chunk. After an event at 4 MiB, the next one lies from 8 MiB up
            // to, but not including, 9 MiB.
            EXPECT_GE(progress.done, last + PROGRESS_STEP) << threads;
            EXPECT_LT(progress.done, last + PROGRESS_STEP + CHUNK_SIZE) << threads;
            last = progress.done;
        }
        EXPECT_EQ(events.back(), InstallEvent(Unpacking{plan.total, plan.total}));
    }
}

enum class SegmentDamage { StoredByte, ChunkControl };

TEST(UnpackParallel, DamageInALaterSegmentFailsTheUnpack) {
    // The two kinds are found in different places: a bad control byte by whoever reads the chunk
    // headers, a changed stored byte by the check of the finished file. Both must end in one
    // message of the same form.
    struct Case {
        SegmentDamage damage;
        const char* cause;
    };
    for (auto [damage, cause] : {Case{SegmentDamage::StoredByte, "CRC mismatch"},
                                 Case{SegmentDamage::ChunkControl, "damaged LZMA2 chunk header"}}) {
        TempDir dir;
        write_tree(dir / "source", segmented_tree());
        make_7z(dir / "source", dir / "client.7z", SEGMENTED);
        auto segments = segments_of(dir / "client.7z");
        ASSERT_GE(segments.size(), 3u);
        const auto& last = segments.back();
        if (damage == SegmentDamage::ChunkControl) {
            // An unknown control byte where the last segment's first chunk begins.
            patch_byte(dir / "client.7z", last.packed_offset, '\x05');
        } else {
            // A byte inside a stored (uncompressed) chunk decodes without
            // complaint; only the file's CRC can tell.
            std::ifstream in(dir / "client.7z", std::ios::binary);
            std::uint64_t at = last.packed_offset;
            bool patched = false;
            // Walks the last segment from chunk header to chunk header until it finds a stored
            // chunk; landing anywhere else would take data for a header. The assertion after the
            // loop catches a segment that has none.
            while (at < last.packed_offset + last.packed_size && !patched) {
                unsigned char head[6];
                in.seekg(static_cast<std::streamoff>(at));
                in.read(reinterpret_cast<char*>(head), 6);
                if (head[0] == 1 || head[0] == 2) {
                    in.close();
                    // A stored chunk has a header of 3 bytes, the control byte and two for the
                    // size, so its data begins at offset 3 and the patch hits the data 100 bytes
                    // further on.
                    patch_byte(dir / "client.7z", at + 3 + 100, '\x7f');
                    patched = true;
                } else {
                    // Bits 5 and 6 tell what the chunk resets; from 2 on, a properties byte
                    // follows and the header has 6 bytes instead of 5. The packed size is stored
                    // less one: bytes 0x12 and 0x34 mean 4661, so with 6 header bytes the next
                    // chunk is 4667 further.
                    unsigned reset = (head[0] >> 5) & 3;
                    at += (reset >= 2 ? 6 : 5) + ((std::uint64_t{head[3]} << 8 | head[4]) + 1);
                }
            }
            ASSERT_TRUE(patched) << "no stored chunk in the last segment";
        }
        EventRecorder recorder;
        auto result = unpack(dir / "client.7z", dir / "install", recorder, {}, on_threads(4));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().chain().starts_with("unpacking failed: ")) << result.error().chain();
        EXPECT_NE(result.error().chain().find(cause), std::string::npos) << result.error().chain();
        EXPECT_EQ(result.error().messages().size(), 1u);
        auto events = recorder.events();
        ASSERT_FALSE(events.empty());
        auto final_event = std::get<Unpacking>(events.back());
        EXPECT_LT(final_event.done, final_event.total) << "no final event after a failure";
    }
}

TEST(UnpackParallel, CancelDuringAParallelDecodeStopsEveryTask) {
    TempDir dir;
    // PPMd decodes slowly (a few MB/s), one folder per file: four tasks
    // that would take a good second to finish.
    std::map<std::string, std::string> tree;
    for (int i = 0; i < 4; ++i) tree["part" + std::to_string(i) + ".bin"] = mixed_bytes(3 * MiB, 10 + i);
    write_tree(dir / "source", tree);
    make_7z(dir / "source", dir / "client.7z", "-m0=PPMd -ms=off");
    // Guards the test's premise: with fewer than four parts, the four threads below would not all
    // have work, and the cancel would prove less.
    ASSERT_EQ(plan_of(dir / "client.7z").parallel_parts, 4u);

    JobControl control;
    auto channel = make_event_channel();
    int repaints = 0;
    // "Cancel" is pressed at the first event after the opening one (4 MiB).
    ProgressSink sink(std::move(channel.sender), [&] {
        if (++repaints == 2) control.cancel();
    });
    ProgressEvents unpacking(sink, ProgressPhase::Unpacking, frozen_clock());
    auto result = unpack_archive(dir / "client.7z", dir / "install", control, unpacking, on_threads(4));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "cancelled");
    std::uint64_t written = 0;
    // Folders have empty contents in the tree and add nothing, so this is the sum of the file
    // bytes that reached the disk.
    for (const auto& [name, contents] : read_tree(dir / "install")) written += contents.size();
    // Each of the four tasks stops at its next chunk, well before the 12 MiB.
    EXPECT_LE(written, 9 * MiB);
    // The channel is emptied after the unpack has returned, so the last event taken is the last
    // one sent.
    std::vector<InstallEvent> events;
    InstallEvent event;
    while (channel.receiver.try_receive(event) == EventReceiver::Status::Received) events.push_back(event);
    ASSERT_GE(events.size(), 2u);
    auto final_event = std::get<Unpacking>(events.back());
    EXPECT_LT(final_event.done, final_event.total);
}

TEST(UnpackParallel, FoldersDecodedOutOfOrderLandInTheirFiles) {
    TempDir dir;
    // One folder per file; the biggest (the last) is decoded first.
    std::map<std::string, std::string> tree;
    // The sizes go from 700000 to 4200000 bytes, so the order by size is the reverse of the order
    // by name and a file fed from the wrong folder would differ in length.
    for (int i = 0; i < 6; ++i) tree["f" + std::to_string(i) + ".bin"] = mixed_bytes((i + 1) * 700000, 30 + i);
    // A real program is needed because 7-Zip picks the BCJ filter for executables by itself. The
    // test reads it from the machine it runs on, so 7zz must be installed at this path.
    tree["tools/game.exe"] = read_file("/usr/bin/7zz").substr(0, 3 * MiB);  // a BCJ folder of its own
    write_tree(dir / "source", tree);
    make_7z(dir / "source", dir / "client.7z", "-ms=off -mx5");
    auto plan = plan_of(dir / "client.7z");
    EXPECT_EQ(plan.folders.size(), tree.size());
    bool filtered = false;
    for (const auto& folder : plan.folders) filtered = filtered || folder.coders.front() == "BCJ";
    EXPECT_TRUE(filtered);

    EventRecorder recorder;
    // Three threads for seven folders: a thread that finishes has to take up another folder, so
    // the folders are not simply one to a thread.
    auto result = unpack(dir / "client.7z", dir / "install", recorder, {}, on_threads(3));
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(read_tree(dir / "install"), read_tree(dir / "source"));
}

TEST(UnpackParallel, HeaderWhoseSizesDisagreeIsRefused) {
    struct Case {
        const char* lie;
        const char* prefix;
        const char* cause;
    };
    // The first two lies contradict other figures in the header and are refused before anything is
    // decoded. The third is found only when the data runs out before the promised size, hence the
    // other prefix.
    for (auto [lie, prefix, cause] : {Case{"substream_sizes", "cannot open ", "substream sizes exceed their folder"},
                                      Case{"pack_size", "cannot open ", "packed data runs past its area"},
                                      Case{"unpack_size", "unpacking failed: ", "ends early"}}) {
        TempDir dir;
        write_7z(std::string(R"({"coder": "copy", "lie": ")") + lie + R"(", "entries": [
            {"name": "a.txt", "kind": "file", "text": "aaaa"},
            {"name": "b.txt", "kind": "file", "size": 3000}]})",
                 dir / "client.7z");
        EventRecorder recorder;
        auto result = unpack(dir / "client.7z", dir / "install", recorder);
        ASSERT_FALSE(result) << lie;
        EXPECT_TRUE(result.error().chain().starts_with(prefix)) << lie << ": " << result.error().chain();
        EXPECT_NE(result.error().chain().find(cause), std::string::npos) << lie << ": " << result.error().chain();
    }
}

TEST(UnpackParallel, SlowDecodeSendsTimedEventsBetweenSteps) {
    TempDir dir;
    write_tree(dir / "source", {{"big.pak", pattern_bytes(6 * MiB, 9)}});
    make_7z(dir / "source", dir / "client.7z", "-m0=Copy");
    // Every look at the clock finds 300 ms more gone: each chunk is due.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    MonotonicClock advancing = [now] { return *now += std::chrono::milliseconds(300); };
    EventRecorder recorder;
    ASSERT_TRUE(unpack(dir / "client.7z", dir / "install", recorder, {}, {}, advancing));
    std::vector<InstallEvent> expected{Unpacking{0, 6 * MiB}};
    // One event for each chunk of 1 MiB, the sixth already at the full count. The closing event
    // then repeats it, which makes eight events with the opening one.
    for (std::uint64_t i = 1; i <= 6; ++i) expected.push_back(Unpacking{i * MiB, 6 * MiB});
    expected.push_back(Unpacking{6 * MiB, 6 * MiB});
    EXPECT_EQ(recorder.events(), expected);
}

// --- A plan narrowed to some entries ------------------------------------------------

// The name of a planned entry as read_tree has it: its target, a folder's
// with a slash after it; empty when the plan skips it.
std::string tree_name(const PlannedEntry& planned) {
    // A skipped entry has no target. Its empty name matches none that a test asks for, so it is
    // marked as not wanted and keeps its own reason for being skipped.
    if (planned.action == EntryAction::Skip) return {};
    const std::u8string target = planned.target().generic_u8string();
    return std::string(target.begin(), target.end()) + (planned.action == EntryAction::MakeFolder ? "/" : "");
}

// The unpack's steps over `reader` with its plan narrowed to the entries
// named, as a repair runs them: the plan's entries made, then the reader's
// decode, its events in `recorder`. The plan's total, which the Unpacking
// events count to.
Result<std::uint64_t> unpack_only(ArchiveReader& reader, const std::set<std::string>& names, const fs::path& install,
                                  EventRecorder& recorder) {
    UnpackPlan full = plan_unpack(reader.listing());
    std::vector<bool> wanted;
    // One flag for each entry, in the order of the plan: narrow_plan matches them by position, so
    // entries that are skipped need their flag too.
    for (const PlannedEntry& planned : full.entries) wanted.push_back(names.contains(tree_name(planned)));
    // The planned entries point into the reader's listing, so the reader has to stay alive as long
    // as this plan is used.
    const UnpackPlan plan = narrow_plan(std::move(full), wanted);
    // A false value means that the job was cancelled, which cannot happen with the fresh control
    // passed here. Real errors leave through TRY before the test of the value.
    if (!TRY(make_plan_entries(plan, install, {}))) return fail("cancelled");
    ProgressEvents& unpacking = recorder.meter(ProgressPhase::Unpacking, frozen_clock());
    // The total is the narrowed plan's and must be set before the counting begins, or the opening
    // event would carry a wrong figure.
    unpacking.set_total(plan.total);
    unpacking.begin_counting(0);
    DecodeRun run;
    run.install_dir = install;
    run.meter = &unpacking;
    run.memory_budget = UNPACK_MEMORY_BUDGET;
    TRY(reader.decode(plan, run));
    return plan.total;
}

// The named entries of `tree` and the folders they lie in: what read_tree
// finds after unpacking them alone.
std::map<std::string, std::string> with_their_folders(const std::map<std::string, std::string>& tree,
                                                      const std::set<std::string>& names) {
    std::map<std::string, std::string> kept;
    for (const std::string& name : names) {
        // Looking the name up with at() throws when a test asks for a name the tree does not have,
        // so a misspelt case cannot pass unnoticed.
        kept[name] = tree.at(name);
        // Goes from slash to slash and adds the path up to each: "a/b/c.bin" gives "a/" and
        // "a/b/". For a name that is itself a folder, such as "c/deep/", the last step sets the
        // same key to the same empty value again.
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
            kept[name.substr(0, slash + 1)] = "";
        }
    }
    return kept;
}

std::map<std::string, std::string> narrowing_tree() {
    // Adds to the three large files what the narrowing has to tell apart: a program for the
    // filters, an empty file, a small file and two empty folders, one of them nested.
    auto tree = segmented_tree();
    tree["system/l2.exe"] = read_file("/usr/bin/7zz").substr(0, 600000);
    tree["empty.ini"] = "";
    tree["readme.txt"] = "hello\n";
    tree["maps/"] = "";
    tree["c/deep/"] = "";
    return tree;
}

struct NarrowCase {
    const char* name;
    const char* switches;
    // Names as read_tree spells them: a folder needs its slash at the end, or tree_name will not
    // match it and the lookup in the tree will throw.
    std::set<std::string> wanted;
};

class NarrowedPlan : public ::testing::TestWithParam<NarrowCase> {};

TEST_P(NarrowedPlan, UnpacksExactlyTheWantedEntries) {
    TempDir dir;
    const auto tree = narrowing_tree();
    write_tree(dir / "source", tree);
    make_7z(dir / "source", dir / "client.7z", GetParam().switches);
    auto reader = open_archive_reader(dir / "client.7z");
    ASSERT_TRUE(reader) << reader.error().chain();
    fs::create_directories(dir / "install");

    EventRecorder recorder;
    auto total = unpack_only(**reader, GetParam().wanted, dir / "install", recorder);
    ASSERT_TRUE(total) << total.error().chain();
    EXPECT_EQ(read_tree(dir / "install"), with_their_folders(tree, GetParam().wanted));
    std::uint64_t wanted_bytes = 0;
    for (const std::string& name : GetParam().wanted) wanted_bytes += tree.at(name).size();
    EXPECT_EQ(*total, wanted_bytes);
    // Bytes that are decoded only to get at a wanted file must not be counted. In a solid folder
    // the data before the file still runs through the decoder, and the count would pass the
    // narrowed total if it took them in.
    for (const InstallEvent& event : recorder.events()) {
        const auto progress = std::get<Unpacking>(event);
        EXPECT_EQ(progress.total, wanted_bytes);
        EXPECT_LE(progress.done, wanted_bytes);
    }
}

// The cases differ in how the wanted data can be reached: through some segments of a folder,
// through folders of their own, through a filter over a whole folder, or by libarchive. The last
// one wants nothing and must leave the install folder empty with a total of 0.
INSTANTIATE_TEST_SUITE_P(
    SevenZip, NarrowedPlan,
    ::testing::Values(NarrowCase{"OneFileAcrossLzma2Segments", SEGMENTED, {"a/straddler.bin"}},
                      NarrowCase{"TheLastSegmentsAnEmptyFileAndAFolder", SEGMENTED,
                                 {"b/last.bin", "empty.ini", "c/deep/"}},
                      NarrowCase{"OneFolderOfEachFile", "-ms=off -mx1", {"readme.txt", "maps/"}},
                      NarrowCase{"AFilterOverTheWholeFolder", "-mf=BCJ2 -mx1", {"system/l2.exe", "b/last.bin"}},
                      NarrowCase{"Libarchive", "-m0=BZip2 -mx1", {"a/first.bin", "c/deep/"}},
                      NarrowCase{"Nothing", SEGMENTED, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NarrowedPlanOverParts, DecodesFromACopyThatHoldsOnlyThePartsOfItsFiles) {
    TempDir dir;
    const auto tree = segmented_tree();
    write_tree(dir / "source", tree);
    make_7z(dir / "source", dir / "client.7z", SEGMENTED);
    auto opened = sevenz::open_archive(dir / "client.7z");
    ASSERT_TRUE(opened) << opened.error().chain();
    const sevenz::Header& header = opened->header;
    ASSERT_EQ(header.folders.size(), 1u);
    auto segments = sevenz::folder_segments(header, 0, *opened->source);
    ASSERT_TRUE(segments) << segments.error().chain();
    auto last = std::ranges::find_if(header.entries, [](const sevenz::Entry& e) { return e.name == "b/last.bin"; });
    ASSERT_NE(last, header.entries.end());

    // What a repair's part fetch leaves: the archive's length, the packed
    // bytes of the segments that hold the file, zeros elsewhere (the
    // header's bytes too: the reader is given the header).
    const std::string archive = read_file(dir / "client.7z");
    std::string copy(archive.size(), '\0');
    std::size_t held = 0;
    for (const sevenz::FolderSegment& segment : *segments) {
        // Both ranges are half open, so a segment that ends where the file begins holds none of
        // it. With last.bin from 10 MiB + 13122 on, the segments ending at 4 and 8 MiB are left
        // out, and the two behind them are copied.
        if (segment.end <= last->offset || segment.begin >= last->offset + last->size) continue;
        ASSERT_TRUE(segment.lzma2);
        const std::size_t at = segment.lzma2->packed_offset, length = segment.lzma2->packed_size;
        // The bytes go to the same offset in a string of the archive's length, so the segment's
        // place stays valid for the copy.
        copy.replace(at, length, archive, at, length);
        ++held;
    }
    ASSERT_LT(held, segments->size()) << "the file lies in some of the segments only";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the reader opens it.
    std::ofstream(dir / "copy.7z", std::ios::binary) << copy;

    auto reader = Reader7z::open_with_header(dir / "copy.7z", header, {*segments});
    ASSERT_TRUE(reader) << reader.error().chain();
    EventRecorder recorder;
    auto total = unpack_only(**reader, {"b/last.bin"}, dir / "install", recorder);
    ASSERT_TRUE(total) << total.error().chain();
    EXPECT_EQ(*total, tree.at("b/last.bin").size());
    EXPECT_EQ(read_tree(dir / "install"), with_their_folders(tree, {"b/last.bin"}));

    // The files of the other segments meet the holes: the copy holds none of theirs.
    auto whole = unpack_only(**reader, {"a/first.bin", "a/straddler.bin", "b/last.bin"}, dir / "whole", recorder);
    EXPECT_FALSE(whole);
}

// --- Archives that today's libarchive refuses ----------------------------------------

TEST(UnpackMended, NamesDataFoldersAndPpmdExecutables) {
    TempDir dir;
    write_7z(R"({"coder": "lzma2", "entries": [
        {"name": "bad\udc00name.txt", "kind": "file", "text": "lone surrogate"},
        {"name": "data-with-folder-attributes", "kind": "file", "attributes": "dir", "text": "still a file"},
        {"name": "ok.txt", "kind": "file", "text": "ok"}]})",
             dir / "hostile.7z");
    EventRecorder recorder;
    auto result = unpack(dir / "hostile.7z", dir / "install", recorder);
    ASSERT_TRUE(result) << error_text(result);
    // A lone surrogate has no UTF-8 form, so it appears as the three bytes EF BF BD, the
    // replacement character, and the entry is kept. The second entry has the attributes of a
    // folder but carries data, and the data decides.
    EXPECT_EQ(read_tree(dir / "install"), (std::map<std::string, std::string>{
                                              {"bad\xEF\xBF\xBDname.txt", "lone surrogate"},
                                              {"data-with-folder-attributes", "still a file"},
                                              {"ok.txt", "ok"}}));

    // PPMd with an executable inside: 7-Zip puts a BCJ filter in front.
    write_tree(dir / "source", {{"system/l2.exe", read_file("/usr/bin/7zz").substr(0, 600000)},
                                {"system/readme.txt", "text"}});
    make_7z(dir / "source", dir / "ppmd.7z", "-m0=PPMd");
    auto plan = plan_of(dir / "ppmd.7z");
    bool bcj_over_ppmd = false;
    for (const auto& folder : plan.folders) {
        // The coders are listed with the filter first and the method that reads the packed bytes
        // last. Without this check the test could pass on an archive in which 7-Zip had used no
        // filter.
        bcj_over_ppmd = bcj_over_ppmd || (folder.coders.size() == 2 && folder.coders[0] == "BCJ" && folder.coders[1] == "PPMd");
    }
    EXPECT_TRUE(bcj_over_ppmd);
    // A recorder of its own, so that the events of the two unpacks do not run together.
    EventRecorder ppmd;
    result = unpack(dir / "ppmd.7z", dir / "ppmd-install", ppmd);
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(read_tree(dir / "ppmd-install"), read_tree(dir / "source"));
}

}  // namespace

}  // namespace launcher
