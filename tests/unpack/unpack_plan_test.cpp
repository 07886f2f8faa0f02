// The unpack's plan as tables: listings of entries, as a reader reports
// them, and what the plan decides for each (its action and target, or why it
// is skipped), the total, the game executable and the encrypted flag. Pure,
// so it runs in the Linux build and under Wine alike; the plans of real
// archives are checked by unpack_test and cli_check_test.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unpack/game_files.h"
#include "unpack/unpack_plan.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

std::string utf8_text(const fs::path& path) {
    std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

ArchiveEntry file(std::string name, std::uint64_t size) { return {std::move(name), EntryKind::File, size, {}}; }
ArchiveEntry of_kind(std::string name, EntryKind kind) { return {std::move(name), kind, 0, {}}; }

struct Expected {
    EntryAction action;
    SkipReason skipped;
    const char* target;  // "" when skipped
};

TEST(UnpackPlan, EveryEntryRule) {
    struct Case {
        ArchiveEntry entry;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {file("system/l2.exe", 10), {EntryAction::Write, SkipReason::None, "system/l2.exe"}},
        {file("sub\\dir\\data.bin", 7), {EntryAction::Write, SkipReason::None, "sub/dir/data.bin"}},
        {file("empty.ini", 0), {EntryAction::CreateEmpty, SkipReason::None, "empty.ini"}},
        {of_kind("maps/", EntryKind::Folder), {EntryAction::MakeFolder, SkipReason::None, "maps"}},
        {file("../evil.txt", 5), {EntryAction::Skip, SkipReason::Outside, ""}},
        {of_kind("/abs", EntryKind::Folder), {EntryAction::Skip, SkipReason::Outside, ""}},
        {file("aux.txt", 3), {EntryAction::Skip, SkipReason::NotForWindows, ""}},
        {of_kind("link", EntryKind::Link), {EntryAction::Skip, SkipReason::Link, ""}},
        // The name is judged before the kind, as the warnings always were.
        {of_kind("../link", EntryKind::Link), {EntryAction::Skip, SkipReason::Outside, ""}},
        // The archive's root ("." from 7zz a -spf) is the install folder:
        // neither made nor a name outside it. A file of that name is.
        {of_kind(".", EntryKind::Folder), {EntryAction::Skip, SkipReason::Root, ""}},
        {of_kind("./", EntryKind::Folder), {EntryAction::Skip, SkipReason::Root, ""}},
        {file(".", 1), {EntryAction::Skip, SkipReason::Outside, ""}},
        {of_kind("old.dll", EntryKind::Anti), {EntryAction::Skip, SkipReason::DeletionMarker, ""}},
        {of_kind("../old.dll", EntryKind::Anti), {EntryAction::Skip, SkipReason::DeletionMarker, ""}},
        // One file by letter case alone: the later entry wins, whatever
        // either of them holds; a folder never replaces a file.
        {file("Data/Pack.dat", 4), {EntryAction::Skip, SkipReason::ReplacedByLater, ""}},
        {file("data/PACK.DAT", 0), {EntryAction::Skip, SkipReason::ReplacedByLater, ""}},
        {file("./data//pack.dat", 6), {EntryAction::Write, SkipReason::None, "data/pack.dat"}},
        {of_kind("data/pack.dat/", EntryKind::Folder), {EntryAction::MakeFolder, SkipReason::None, "data/pack.dat"}},
        // Letters beyond ASCII fold as Windows folds them: one file too.
        {file("\xC3\xA9t\xC3\xA9.txt", 1), {EntryAction::Skip, SkipReason::ReplacedByLater, ""}},
        {file("\xC3\x89T\xC3\x89.TXT", 1), {EntryAction::Write, SkipReason::None, "\xC3\x89T\xC3\x89.TXT"}},
        // Other scripts: Greek and Cyrillic.
        {file("data/\xCF\x83\xD0\xB6\xCE\xBB", 2), {EntryAction::Skip, SkipReason::ReplacedByLater, ""}},
        {file("DATA/\xCE\xA3\xD0\x96\xCE\x9B", 3), {EntryAction::Write, SkipReason::None, "DATA/\xCE\xA3\xD0\x96\xCE\x9B"}},
        // Windows leaves out mappings that do not go back: the micro sign is
        // not the Greek capital mu.
        {file("\xC2\xB5", 1), {EntryAction::Write, SkipReason::None, "\xC2\xB5"}},
        {file("\xCE\x9C", 1), {EntryAction::Write, SkipReason::None, "\xCE\x9C"}},
        // No simple uppercase: the sharp s stays as it is.
        {file("stra\xC3\x9F" "e", 1), {EntryAction::Write, SkipReason::None, "stra\xC3\x9F" "e"}},
        {file("STRASSE", 1), {EntryAction::Write, SkipReason::None, "STRASSE"}},
    };
    ArchiveListing listing;
    for (const auto& c : cases) listing.entries.push_back(c.entry);
    const UnpackPlan plan = plan_unpack(listing);
    ASSERT_EQ(plan.entries.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].entry.name);
        const PlannedEntry& planned = plan.entries[i];
        EXPECT_EQ(planned.entry->name, cases[i].entry.name);
        EXPECT_EQ(planned.action, cases[i].expected.action);
        EXPECT_EQ(planned.skipped, cases[i].expected.skipped);
        EXPECT_EQ(utf8_text(planned.target()), cases[i].expected.target);
    }
    // The data of skipped files counts in the total; links and markers carry none.
    EXPECT_EQ(plan.total, 10u + 7 + 5 + 3 + 1 + 4 + 6 + 1 + 1 + 2 + 3 + 1 + 1 + 1 + 1);
    EXPECT_EQ(plan.files(), 10u);
    EXPECT_EQ(plan.folders_made(), 2u);
    EXPECT_EQ(utf8_text(plan.game_exe.value_or("")), "system/l2.exe");
}

TEST(UnpackPlan, SkipWarningsNameTheEntry) {
    ArchiveListing listing;
    listing.entries = {file("../evil.txt", 1), file("nul", 1), of_kind("link", EntryKind::Link), file("a", 1),
                       file("A", 1), of_kind("gone", EntryKind::Anti), file("kept", 1)};
    const UnpackPlan plan = plan_unpack(listing);
    std::vector<std::string> warnings;
    for (const auto& planned : plan.entries) warnings.push_back(skip_warning(planned));
    EXPECT_EQ(warnings, (std::vector<std::string>{"skipping entry outside the install dir: ../evil.txt",
                                                  "skipping entry whose name Windows cannot hold: nul",
                                                  "skipping link entry: link",
                                                  "skipping entry that a later entry of the same name replaces: a",
                                                  "", "", ""}));
}

TEST(UnpackPlan, ANarrowedPlanWritesOnlyTheWantedEntriesAndWarnsOfNoOther) {
    struct Case {
        ArchiveEntry entry;
        bool wanted;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {file("system/l2.exe", 10), false, {EntryAction::Skip, SkipReason::NotWanted, ""}},
        {file("data/a.dat", 7), true, {EntryAction::Write, SkipReason::None, "data/a.dat"}},
        {file("data/b.dat", 5), false, {EntryAction::Skip, SkipReason::NotWanted, ""}},
        {file("empty.ini", 0), true, {EntryAction::CreateEmpty, SkipReason::None, "empty.ini"}},
        {file("other.ini", 0), false, {EntryAction::Skip, SkipReason::NotWanted, ""}},
        {of_kind("maps/", EntryKind::Folder), true, {EntryAction::MakeFolder, SkipReason::None, "maps"}},
        {of_kind("sounds/", EntryKind::Folder), false, {EntryAction::Skip, SkipReason::NotWanted, ""}},
        // What the full plan skips stays skipped for its own reason, wanted or not.
        {file("../evil.txt", 3), true, {EntryAction::Skip, SkipReason::Outside, ""}},
        {of_kind("link", EntryKind::Link), false, {EntryAction::Skip, SkipReason::Link, ""}},
        {file("Data/C.dat", 4), true, {EntryAction::Skip, SkipReason::ReplacedByLater, ""}},
        {file("data/c.dat", 2), true, {EntryAction::Write, SkipReason::None, "data/c.dat"}},
        // Past the end of the flags: not wanted.
        {file("late.dat", 9), false, {EntryAction::Skip, SkipReason::NotWanted, ""}},
    };
    ArchiveListing listing;
    std::vector<bool> wanted;
    for (const auto& c : cases) {
        listing.entries.push_back(c.entry);
        wanted.push_back(c.wanted);
    }
    wanted.pop_back();
    const UnpackPlan plan = narrow_plan(plan_unpack(listing), wanted);
    ASSERT_EQ(plan.entries.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].entry.name);
        const PlannedEntry& planned = plan.entries[i];
        EXPECT_EQ(planned.action, cases[i].expected.action);
        EXPECT_EQ(planned.skipped, cases[i].expected.skipped);
        EXPECT_EQ(utf8_text(planned.target()), cases[i].expected.target);
        if (planned.skipped == SkipReason::NotWanted) {
            EXPECT_EQ(skip_warning(planned), "");
        }
    }
    // The Unpacking events count the data still written; the game is the
    // full plan's, for a repair leaves the rest of the client in place.
    EXPECT_EQ(plan.total, 7u + 2);
    EXPECT_EQ(plan.files(), 3u);
    EXPECT_EQ(plan.folders_made(), 1u);
    EXPECT_EQ(utf8_text(plan.game_exe.value_or("")), "system/l2.exe");

    // A header's sizes near the limit: the total stops at it, as the full plan's does.
    ArchiveListing huge;
    huge.entries = {file("a", UINT64_MAX - 1), file("b", 5)};
    EXPECT_EQ(narrow_plan(plan_unpack(huge), {true, true}).total, UINT64_MAX);
}

TEST(UnpackPlan, TheGameExecutableByTheLookupsRule) {
    struct Case {
        std::vector<ArchiveEntry> entries;
        const char* game_exe;  // "" when there is none
    };
    const std::vector<Case> cases = {
        {{file("System/L2.EXE", 1)}, "System/L2.EXE"},
        {{file("Client/system/l2.exe", 1)}, "Client/system/l2.exe"},
        // The root wins over one folder down, as on disk; the first among equals.
        {{file("Client/system/l2.exe", 1), file("system/l2.exe", 1)}, "system/l2.exe"},
        {{file("a/system/l2.exe", 1), file("b/system/l2.exe", 1)}, "a/system/l2.exe"},
        {{file("a/b/system/l2.exe", 1)}, ""},
        {{file("l2.exe", 1), file("system/l2.exe.bak", 1), file("systems/l2.exe", 1)}, ""},
        {{of_kind("system/l2.exe", EntryKind::Folder)}, ""},
        {{of_kind("system/l2.exe", EntryKind::Link)}, ""},
        {{file("system/l2.exe:Zone.Identifier", 1)}, ""},
        // An empty one is still the file the lookup finds.
        {{file("system/l2.exe", 0)}, "system/l2.exe"},
        // Only the entry that is written counts.
        {{file("system/L2.exe", 1), file("SYSTEM/l2.exe", 1)}, "SYSTEM/l2.exe"},
    };
    for (const auto& c : cases) {
        ArchiveListing listing;
        listing.entries = c.entries;
        const UnpackPlan plan = plan_unpack(listing);
        SCOPED_TRACE(c.entries.front().name);
        EXPECT_EQ(plan.game_exe ? utf8_text(*plan.game_exe) : "", c.game_exe);
    }
}

TEST(UnpackPlan, FoldersAndTheirFlagsComeFromTheListing) {
    ArchiveListing listing;
    listing.folders.push_back({{"LZMA2"}, true, false, 10, 20, 3, std::nullopt});
    listing.parallel_parts = 3;
    listing.entries = {file("system/l2.exe", 20)};
    UnpackPlan plan = plan_unpack(listing);
    EXPECT_FALSE(plan.encrypted);
    EXPECT_EQ(plan.parallel_parts, 3u);
    ASSERT_EQ(plan.folders.size(), 1u);
    EXPECT_EQ(plan.folders[0].segments, 3u);

    listing.folders.push_back({{"LZMA2", "AES"}, false, true, 16, 3, 1, std::nullopt});
    plan = plan_unpack(listing);
    EXPECT_TRUE(plan.encrypted);
}

TEST(UnpackPlan, HowSevenZipOnManyThreadsWouldHaveSplitAFolder) {
    constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
    struct BlockCase {
        std::uint64_t dictionary, block;
    };
    const BlockCase blocks[] = {
        {64 << 10, MIB},        {MIB, 4 * MIB},          {3 * MIB + 1, 13 * MIB}, {16 * MIB, 64 * MIB},
        {64 * MIB, 256 * MIB},  {192 * MIB, 256 * MIB},  {1536 * MIB, 1536 * MIB},
        {0xFFFFFFFFu, std::uint64_t{1} << 32},
    };
    for (const auto& c : blocks) EXPECT_EQ(lzma2_block_size(c.dictionary), c.block) << c.dictionary;

    struct FolderCase {
        std::vector<std::string> coders;
        std::uint64_t dictionary, unpacked;
        std::size_t segments;
        std::uint64_t many_threads;
        bool few_threads;
    };
    const FolderCase folders[] = {
        {{"LZMA2"}, MIB, 4 * MIB, 1, 1, false},       // one block's worth: one segment anyway
        {{"LZMA2"}, MIB, 4 * MIB + 1, 1, 2, true},
        {{"LZMA2"}, MIB, 9 * MIB, 3, 3, false},       // packed on 4 threads
        {{"LZMA2"}, 16 * MIB, 512 * MIB, 1, 8, true},
        {{"BCJ", "LZMA2"}, 0, 512 * MIB, 1, 1, false},  // the own reader does not split it
        {{"LZMA2"}, MIB, 0, 1, 1, false},
    };
    for (const auto& c : folders) {
        ArchiveFolder folder;
        folder.coders = c.coders;
        folder.supported = true;
        folder.lzma2_dictionary = c.dictionary;
        folder.unpack_size = c.unpacked;
        folder.segments = c.segments;
        SCOPED_TRACE(c.unpacked);
        EXPECT_EQ(segments_on_many_threads(folder), c.many_threads);
        EXPECT_EQ(packed_on_few_threads(folder), c.few_threads);
    }
}

TEST(GameFiles, WhichRelativePathIsTheGame) {
    struct Case {
        const char* path;
        std::optional<std::size_t> depth;
    };
    const Case cases[] = {
        {"system/l2.exe", 0},       {"SYSTEM/L2.exe", 0},         {"Client/System/l2.EXE", 1},
        {"a/b/system/l2.exe", {}},  {"l2.exe", {}},               {"system", {}},
        {"system/l2.exe/x", {}},    {"\xC5\xBFystem/l2.exe", {}}, {"system/l2.ex", {}},
    };
    for (const auto& c : cases) {
        const std::string text = c.path;
        EXPECT_EQ(game_exe_depth(fs::path(std::u8string(text.begin(), text.end()))), c.depth) << c.path;
    }
    EXPECT_TRUE(same_game_file_name("SyStEm", GAME_FOLDER_NAME));
    EXPECT_FALSE(same_game_file_name("systems", GAME_FOLDER_NAME));
}

}  // namespace
}  // namespace launcher
