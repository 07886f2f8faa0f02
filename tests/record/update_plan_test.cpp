// The update's plan on headers written out here: which pieces of a new
// LZMA2 folder are known from the record's segments (the same files at the
// same offsets, on 7-Zip's block grid), which are unknown, which are needed,
// and what the plan fetches.
#include <gtest/gtest.h>

#include "record/update_plan.h"
#include "sevenz/archive.h"
#include "sevenz/decode.h"
#include "unpack/reader_7z.h"
#include "unpack/unpack_plan.h"

namespace launcher {

namespace {

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
// LZMA2 with a 1 MiB dictionary: 7-Zip's blocks are 4 MiB of output.
constexpr std::uint8_t DICT_1M = 16;
constexpr std::uint64_t BLOCK = 4 * MIB;

struct File {
    std::string name;
    std::uint64_t size;
    std::uint32_t crc;
};

// One LZMA2 folder holding `files` in order, `packed` bytes from offset 32.
sevenz::Header header_of(const std::vector<File>& files, std::uint64_t packed) {
    sevenz::Header header;
    header.pack_sizes = {packed};
    header.pack_offsets = {0};
    sevenz::Folder folder;
    folder.coders.push_back({sevenz::method::LZMA2, 1, {DICT_1M}});
    folder.packed_inputs = {0};
    std::uint64_t at = 0;
    for (const File& f : files) {
        header.entries.push_back({f.name, f.size, at, f.crc, 0, true, false, false, false});
        at += f.size;
    }
    folder.unpack_sizes = {at};
    header.folders.push_back(folder);
    return header;
}

// The record of `header` with its folder cut at every BLOCK, `packed` bytes each.
InstallRecord record_of(const sevenz::Header& header, const std::vector<std::uint64_t>& packed) {
    InstallRecord record;
    record.header = header;
    std::vector<sevenz::FolderSegment> segments;
    std::uint64_t out = 0, in = 32;
    const std::uint64_t size = header.folders[0].unpack_size();
    for (std::uint64_t p : packed) {
        const std::uint64_t end = std::min(size, out + BLOCK);
        segments.push_back({out, end, p / 2 + 1, sevenz::Lzma2Segment{in, p, out, end - out, p / 2}});
        out = end;
        in += p;
    }
    record.segments = {segments};
    return record;
}

std::vector<File> four_blocks() {
    // 16 MiB in eight 2 MiB files: two per block.
    std::vector<File> files;
    for (unsigned i = 0; i < 8; ++i) files.push_back({"data/f" + std::to_string(i), 2 * MIB, 100 + i});
    return files;
}

std::vector<bool> flags(std::size_t n, std::initializer_list<std::size_t> set) {
    std::vector<bool> out(n, false);
    for (std::size_t i : set) out[i] = true;
    return out;
}

// The pieces as (begin MiB, end MiB, known?, needed?).
std::vector<std::tuple<std::uint64_t, std::uint64_t, bool, bool>> shape(const UpdatePlan& plan) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, bool, bool>> out;
    for (const FolderPiece& p : plan.folders.at(0).pieces) out.emplace_back(p.begin / MIB, p.end / MIB, p.packed_size.has_value(), p.needed);
    return out;
}

TEST(UpdatePlanTest, TheSameArchiveKnowsEverySegmentAndFetchesOnlyTheNeededOnes) {
    const auto header = header_of(four_blocks(), 1000 + 2000 + 3000 + 4000 + 1);
    const auto record = record_of(header, {1000, 2000, 3000, 4000});
    const auto plan = plan_update(header, flags(8, {2, 7}), &record, true);
    using T = std::tuple<std::uint64_t, std::uint64_t, bool, bool>;
    EXPECT_EQ(shape(plan), (std::vector<T>{{0, 4, true, false}, {4, 8, true, true}, {8, 12, true, false}, {12, 16, true, true}}));
    EXPECT_EQ(planned_download(plan), 2000u + 4000u);
    EXPECT_EQ(planned_download(plan_update(header, flags(8, {}), &record, true)), 0u);
}

TEST(UpdatePlanTest, AChangedFileMakesItsBlockUnknownAndTheRestStaysKnown) {
    const auto old_header = header_of(four_blocks(), 10001);
    const auto record = record_of(old_header, {1000, 2000, 3000, 4000});
    auto files = four_blocks();
    files[5].crc = 999;  // same size, other bytes: the third block changed
    const auto header = header_of(files, 1000 + 2000 + 3500 + 4000 + 1);
    const auto changed = entries_changed_since(header, record);
    EXPECT_EQ(changed, flags(8, {5}));
    const auto plan = plan_update(header, changed, &record, false);
    using T = std::tuple<std::uint64_t, std::uint64_t, bool, bool>;
    EXPECT_EQ(shape(plan), (std::vector<T>{{0, 4, true, false}, {4, 8, true, false}, {8, 12, false, true}, {12, 16, true, false}}));
    // The one unknown stretch gets what the known ones leave of the folder.
    EXPECT_EQ(planned_download(plan), 3501u);
}

TEST(UpdatePlanTest, AFileAddedAtTheStartShiftsEveryBlockOutOfTheGrid) {
    const auto old_header = header_of(four_blocks(), 10001);
    const auto record = record_of(old_header, {1000, 2000, 3000, 4000});
    auto files = four_blocks();
    files.insert(files.begin(), File{"data/new", MIB, 7});
    const auto header = header_of(files, 11001);
    const auto changed = entries_changed_since(header, record);
    EXPECT_EQ(changed, flags(9, {0}));
    const auto plan = plan_update(header, changed, &record, false);
    using T = std::tuple<std::uint64_t, std::uint64_t, bool, bool>;
    EXPECT_EQ(shape(plan), (std::vector<T>{{0, 17, false, true}})) << "one unknown stretch, the whole folder";
    EXPECT_EQ(plan.folders[0].block, 4 * MIB) << "the record's blocks";
    // Only the block that holds the new file (4 of the 17 MiB), guessed by
    // how the old archive packed the files in it.
    EXPECT_GT(planned_download(plan), 0u);
    EXPECT_LT(planned_download(plan), 11001u * 4 / 17);
}

TEST(UpdatePlanTest, AnEarlierUnknownStretchIsWalkedOnlyWhenSomethingAfterItIsNeeded) {
    const auto old_header = header_of(four_blocks(), 10001);
    const auto record = record_of(old_header, {1000, 2000, 3000, 4000});
    auto files = four_blocks();
    files[1].crc = 1;  // first block
    files[5].crc = 2;  // third block
    const auto header = header_of(files, 1100 + 2000 + 2900 + 4000 + 1);
    const auto changed = entries_changed_since(header, record);
    // Both changed files are needed: the first stretch is walked, the second fetched.
    const auto both = plan_update(header, changed, &record, false);
    using T = std::tuple<std::uint64_t, std::uint64_t, bool, bool>;
    EXPECT_EQ(shape(both), (std::vector<T>{{0, 4, false, true}, {4, 8, true, false}, {8, 12, false, true}, {12, 16, true, false}}));
    EXPECT_EQ(planned_download(both), 4001u);
    // A needed known block after the first unknown stretch needs the walk too.
    const auto later = plan_update(header, flags(8, {3}), &record, false);
    // The walk's guess is what the old archive spent on the same block.
    EXPECT_EQ(planned_download(later), 1000u + 2000u) << "the walk's guess and the block";
    // Only the last block needed: it is placed from the folder's end.
    EXPECT_EQ(planned_download(plan_update(header, flags(8, {7}), &record, false)), 4000u);
}

TEST(UpdatePlanTest, AnotherCoderOrNoRecordKnowsNothing) {
    const auto old_header = header_of(four_blocks(), 10001);
    auto record = record_of(old_header, {1000, 2000, 3000, 4000});
    record.header.folders[0].coders[0].properties = {20};
    const auto header = header_of(four_blocks(), 10001);
    for (const InstallRecord* r : {static_cast<const InstallRecord*>(&record), static_cast<const InstallRecord*>(nullptr)}) {
        const auto plan = plan_update(header, flags(8, {6}), r, false);
        ASSERT_EQ(plan.folders.at(0).pieces.size(), 1u);
        EXPECT_FALSE(plan.folders[0].pieces[0].packed_size);
        // Only the block that holds the file is decoded; where it starts is
        // looked for, not walked to.
        EXPECT_GT(planned_download(plan), 0u);
        EXPECT_LE(planned_download(plan), 10001u / 2);
    }
}

// The header's unpacked total, which the download's and a repair's room
// checks take from the header, is the unpack's own count of that header.
TEST(UnpackedTotal, IsWhatTheUnpackCountsOfTheSameHeader) {
    auto file = [](const char* name, std::uint64_t size) {
        return sevenz::Entry{name, size, 0, std::nullopt, 0, size > 0, false, false, false};
    };
    sevenz::Entry folder{"data", 0, 0, std::nullopt, 0, false, true, false, false};
    sevenz::Entry link = file("system/link", 40);
    link.is_link = true;
    sevenz::Entry marker = file("old.dat", 70);
    marker.is_anti = true;
    struct Case {
        const char* name;
        std::vector<sevenz::Entry> entries;
        std::uint64_t total;
    };
    const Case cases[] = {
        {"files, an empty one and a folder", {folder, file("data/a.dat", 5000), file("empty.ini", 0), file("b", 7)}, 5007},
        {"links and deletion markers write nothing", {file("a", 10), link, marker}, 10},
        {"sizes past 2^64 stop at its top", {file("a", UINT64_MAX - 5), file("b", 6), file("c", 1)}, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sevenz::Header header;
        header.entries = c.entries;
        EXPECT_EQ(sevenz::unpacked_total(header), c.total);
        const ArchiveListing listing = list_header(header);
        EXPECT_EQ(plan_unpack(listing).total, c.total);
    }
}

}  // namespace

}  // namespace launcher
