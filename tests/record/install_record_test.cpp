// The install record and the comparison of an install with it, against an
// archive 7-Zip made: what the record keeps, that it refuses a damaged copy
// of itself, and which files and packed parts the comparison names after
// the install was damaged.
#include <fstream>
#include <functional>

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "record/install_compare.h"
#include "record/install_record.h"
#include "unpack/unpack.h"
#include "support/installer_support.h"

namespace launcher {

namespace {

using namespace installer_test;

// Text lines: LZMA2 packs them small, and 7-Zip on 4 threads with a 1 MiB
// dictionary restarts it every 4 MiB, so the folder has several segments.
std::string lines(std::size_t size, int seed) {
    // The numbers start at seed * 100003 and grow by 7 a line, so seed 1 begins with "level 100003
    // mesh" and "level 100010 mesh". The lines are alike enough to pack small, yet no two in one
    // text are equal.
    std::string text;
    for (int i = 0; text.size() < size; ++i) text += "level " + std::to_string(seed * 100003 + i * 7) + " mesh\r\n";
    // The loop ends with the first line that reaches the size, so the last line may be cut in its
    // middle to give exactly the size asked for.
    text.resize(size);
    return text;
}

std::map<std::string, std::string> client_tree() {
    // Five files and one empty folder, marked by its trailing slash. Together they hold a little
    // over 12 MiB, enough for at least three segments, and world.dat alone is longer than two of
    // them. The comparison test expects five files, so a file added here changes that number too.
    return {{"system/l2.exe", pattern_bytes(200000, 1)},
            {"system/config/empty.ini", ""},
            {"maps/world.dat", lines(9 * MiB + 123, 1)},
            {"maps/small.dat", lines(70000, 2)},
            {"textures/deep/t.utx", lines(3 * MiB, 3)},
            {"logs/", ""}};
}

class InstallRecordTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // One archive serves a whole suite. The suites derived from this class each make their
        // own, one after the other, in the same static pointer. Tests have to leave the archive as
        // it is and do their damage in dir_, which each test has to itself.
        root_ = new TempDir;
        write_tree(*root_ / "client", client_tree());
        make_7z(*root_ / "client", *root_ / "client.7z", "-m0=LZMA2:d=1m -mmt=4");
    }
    static void TearDownTestSuite() { delete root_; }
    static fs::path archive() { return *root_ / "client.7z"; }

    // The archive unpacked into `dir` with its record, as the install job leaves it.
    static void install(const fs::path& dir) {
        EventRecorder recorder;
        auto unpacked = unpack_archive(archive(), dir, {}, recorder.meter(ProgressPhase::Unpacking));
        ASSERT_TRUE(unpacked) << unpacked.error().chain();
        // The record is made from the archive once its files are in place. No server is needed:
        // the URL is kept as text and nothing here connects to it.
        auto kept = keep_install_record(archive(), dir, ArchiveOrigin{"https://127.0.0.1:1/client.7z",
                                                                      {ValidatorKind::StrongEtag, "\"5f-3a\""}});
        ASSERT_TRUE(kept) << kept.error().chain();
    }

    static TempDir* root_;
    TempDir dir_;
};
TempDir* InstallRecordTest::root_ = nullptr;

std::uint64_t kept_bytes(const sevenz::HeaderBytes& bytes) {
    std::uint64_t sum = 0;
    // What the record stores of the archive, which is not archive_size, the length of the archive
    // itself.
    for (const auto& span : bytes.spans) sum += span.bytes.size();
    return sum;
}

TEST_F(InstallRecordTest, KeepsTheHeaderAsTheArchiveHasItAndTheSegments) {
    auto opened = sevenz::open_archive(archive());
    ASSERT_TRUE(opened) << opened.error().chain();
    const sevenz::Header& header = opened->header;
    // The tests of this fixture read segments[0] and no other folder, so an archive packed into
    // several folders has to stop here.
    ASSERT_EQ(header.folders.size(), 1u);
    auto segments = sevenz::folder_segments(header, 0, *opened->source);
    ASSERT_TRUE(segments);
    // The damage cases change the second segment and the last one, so there have to be enough of
    // them for these to have neighbours.
    ASSERT_GE(segments->size(), 3u);

    install(dir_.path());
    auto read = read_install_record(dir_.path());
    ASSERT_TRUE(read) << read.error().chain();
    // Two layers: the result says whether the reading went well, the optional inside it whether
    // there was a record.
    ASSERT_TRUE(read->has_value());
    const InstallRecord& record = **read;
    EXPECT_EQ(record.origin.url, "https://127.0.0.1:1/client.7z");
    EXPECT_EQ(record.origin.validator, (ArchiveValidator{ValidatorKind::StrongEtag, "\"5f-3a\""}));
    EXPECT_EQ(record.header_bytes.archive_size, fs::file_size(archive()));
    // The start and the header, read back at their offsets in the archive: a
    // small part of it.
    const std::string bytes = read_file(archive());
    for (const auto& span : record.header_bytes.spans) {
        EXPECT_EQ(bytes.substr(span.offset, span.bytes.size()), std::string(span.bytes.begin(), span.bytes.end()));
    }
    // A 7z archive opens with a signature header that tells where the main header lies, so the
    // first span has to start at 0.
    EXPECT_EQ(record.header_bytes.spans.front().offset, 0u);
    EXPECT_LT(kept_bytes(record.header_bytes), bytes.size() / 20);

    ASSERT_EQ(record.header.entries.size(), header.entries.size());
    for (std::size_t i = 0; i < header.entries.size(); ++i) {
        const auto& a = record.header.entries[i];
        const auto& b = header.entries[i];
        // The folder and offset say where a file lies in the unpacked data, and the size and CRC
        // judge what is on disk. A wrong value in one of them would make the comparison blame the
        // wrong file or part.
        EXPECT_EQ(std::tie(a.name, a.size, a.crc, a.has_data, a.folder, a.offset),
                  std::tie(b.name, b.size, b.crc, b.has_data, b.folder, b.offset));
    }
    // The outer index is the folder, the inner one the segment.
    ASSERT_EQ(record.segments.size(), 1u);
    ASSERT_EQ(record.segments[0].size(), segments->size());
    for (std::size_t i = 0; i < segments->size(); ++i) {
        const auto& a = record.segments[0][i];
        const auto& b = (*segments)[i];
        // The packed details are optional, so they are checked before the ties below reach into
        // them.
        ASSERT_TRUE(a.lzma2 && b.lzma2);
        EXPECT_EQ(std::tie(a.begin, a.end, a.cost, a.lzma2->packed_offset, a.lzma2->packed_size,
                           a.lzma2->unpacked_offset, a.lzma2->unpacked_size, a.lzma2->lzma_bytes),
                  std::tie(b.begin, b.end, b.cost, b.lzma2->packed_offset, b.lzma2->packed_size,
                           b.lzma2->unpacked_offset, b.lzma2->unpacked_size, b.lzma2->lzma_bytes));
    }

    ASSERT_TRUE(remove_install_record(dir_.path()));
    auto gone = read_install_record(dir_.path());
    ASSERT_TRUE(gone);
    // No record is a normal answer and not an error: the read succeeds and holds nothing.
    EXPECT_FALSE(gone->has_value());
}

// The validator rule (net/archive_validator.h) lets through at most 512
// printable bytes; a record that holds more, or other bytes, as earlier
// launchers could write, still reads back as it was.
TEST_F(InstallRecordTest, KeepsReadingValidatorsLongerThanTheRuleLetsThrough) {
    install(dir_.path());
    auto kept = read_install_record(dir_.path());
    ASSERT_TRUE(kept && *kept) << (kept ? "no record" : kept.error().chain());
    InstallRecord record = std::move(**kept);
    // 1022 letters and two quotes make 1024 bytes, the longest validator that reads back; the 1025
    // below is one too many. In the second value the hex escape ends at the space, so it stands
    // for one control byte and the "20" after it stays text.
    for (const ArchiveValidator& validator :
         {ArchiveValidator{ValidatorKind::StrongEtag, "\"" + std::string(1022, 'e') + "\""},
          ArchiveValidator{ValidatorKind::LastModified, std::string("Sat,\x01 20 Dec 2025")}}) {
        record.origin.validator = validator;
        ASSERT_TRUE(write_install_record(dir_.path(), record));
        auto read = read_install_record(dir_.path());
        ASSERT_TRUE(read && *read) << (read ? "no record" : read.error().chain());
        EXPECT_EQ((*read)->origin.validator, validator);
    }
    record.origin.validator.value.assign(1025, 'e');
    // Writing does not judge the length: it succeeds, and the reading refuses. The damaged records
    // below rely on this to get wrong values into well-formed files.
    ASSERT_TRUE(write_install_record(dir_.path(), record));
    EXPECT_FALSE(read_install_record(dir_.path())) << "past what any record holds";
}

// The record's length and CRC made to fit its body again (a byte appended).
void reframe(std::string& b) {
    // The body starts at byte 24. Before it stand the version at 8, the CRC at 12 and the length
    // at 16. The string has to hold at least these 24 bytes, or the subtraction wraps around.
    constexpr std::size_t BODY = 24;
    const std::uint64_t length = b.size() - BODY;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(b.data() + BODY), static_cast<uInt>(length)));
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<char>(crc >> (8 * i));
    // Both numbers are stored with their lowest byte first. A length of 300, which is 0x12C,
    // becomes 2C 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) b[16 + i] = static_cast<char>(length >> (8 * i));
}

// The list of servers an install was made from comes back as it was kept,
// and a record an earlier launcher wrote (version 1, before the list) is
// still read, with no list: its one URL is where the install came from.
TEST_F(InstallRecordTest, KeepsTheListOfServersAndReadsRecordsWithoutOne) {
    install(dir_.path());
    auto kept = read_install_record(dir_.path());
    ASSERT_TRUE(kept && *kept) << (kept ? "no record" : kept.error().chain());
    InstallRecord record = std::move(**kept);
    EXPECT_TRUE(record.origin.urls.empty());
    const std::vector<std::string> list = {"https://127.0.0.1:1/client.7z", "https://[::1]:1/client.7z"};
    // The install came from the second address, so a reader that took the first of the list for
    // the origin would fail below.
    record.origin.url = list[1];
    record.origin.urls = list;
    ASSERT_TRUE(write_install_record(dir_.path(), record));
    auto read = read_install_record(dir_.path());
    ASSERT_TRUE(read && *read) << (read ? "no record" : read.error().chain());
    EXPECT_EQ((*read)->origin.url, list[1]);
    EXPECT_EQ((*read)->origin.urls, list);
    // A list with just one of the two kept addresses still counts as the same; the same host on
    // another port does not.
    EXPECT_TRUE(same_archive_list((*read)->origin, std::vector<std::string>{list[0]}));
    EXPECT_FALSE(same_archive_list((*read)->origin, std::vector<std::string>{"https://127.0.0.1:2/client.7z"}));

    // Version 1: the same body without the list's count.
    record.origin.urls.clear();
    // The list was emptied first, so its count is four zero bytes with no addresses after it, and
    // taking those four out leaves a body of the older form.
    std::string bytes = encode_record(record);
    // The bytes before the body, the URL's length and text, one byte for the validator's kind,
    // then the validator's length and text. With a URL of 25 bytes and a validator of 7 that is 24
    // + 4 + 25 + 1 + 4 + 7 = 65.
    const std::size_t count_at = 24 + 4 + record.origin.url.size() + 1 + 4 + record.origin.validator.value.size();
    // If the layout moves, the test stops here instead of cutting four bytes out of another field.
    ASSERT_EQ(bytes.substr(count_at, 4), std::string(4, '\0'));
    bytes.erase(count_at, 4);
    bytes[8] = 1;
    // The cut changed the body, so its length and CRC have to be made anew. The version byte lies
    // before the body and the CRC does not cover it.
    reframe(bytes);
    write_file(install_record_path(dir_.path()), bytes);
    auto old = read_install_record(dir_.path());
    ASSERT_TRUE(old && *old) << (old ? "no record" : old.error().chain());
    EXPECT_EQ((*old)->origin.url, list[1]);
    EXPECT_TRUE((*old)->origin.urls.empty());
    EXPECT_EQ((*old)->header.entries.size(), record.header.entries.size());
}

// A damaged record: a well-formed file that says wrong things (the record
// changed, then written anew), or the file's bytes themselves changed.
struct DamagedRecord {
    const char* name;
    // Each row sets one of the two functions. The other is empty, tests false and is skipped.
    std::function<void(InstallRecord&)> change_record;
    std::function<void(std::string&)> change_bytes;
    const char* message;  // a part of the error chain
};

// Several rows are off by the least that matters. One byte less in archive_size leaves the last
// span past the end, since the header closes the archive. A begin moved down by one overlaps the
// segment before it, and a last end moved down by one leaves one byte of the output uncovered.
const DamagedRecord DAMAGED_RECORDS[] = {
    {"Empty", {}, [](std::string& b) { b.clear(); }, "not an install record"},
    {"NotARecord", {}, [](std::string& b) { b[0] = '{'; }, "not an install record"},
    {"NewerVersion", {}, [](std::string& b) { b[8] = 3; }, "record version 3 (this launcher reads versions 1 to 2)"},
    {"CutShort", {}, [](std::string& b) { b.resize(b.size() - 7); }, "bytes long, it says"},
    {"FlippedBit", {}, [](std::string& b) { b[b.size() / 2] ^= 0x10; }, "the record's CRC does not match"},
    {"UnknownValidator", [](InstallRecord& r) { r.origin.validator.kind = static_cast<ValidatorKind>(7); }, {},
     "unknown validator kind 7"},
    {"ValidatorWithoutKind", [](InstallRecord& r) { r.origin.validator = {ValidatorKind::None, "x"}; }, {},
     "the validator does not match its kind"},
    {"UrlTooLong", [](InstallRecord& r) { r.origin.url.assign(9000, 'a'); }, {}, "the URL is 9000 bytes long"},
    {"ListUrlTooLong", [](InstallRecord& r) { r.origin.urls = {"https://127.0.0.1:1/a.7z", std::string(9000, 'a')}; },
     {}, "a URL of the list is 9000 bytes long"},
    {"TooManyUrls", [](InstallRecord& r) { r.origin.urls.assign(65, "https://127.0.0.1:1/a.7z"); }, {},
     "it lists 65 URLs (at most 64)"},
    {"HeaderBytesChanged", [](InstallRecord& r) { r.header_bytes.spans.back().bytes[3] ^= 0xFF; }, {},
     "the archive header it keeps"},
    {"HeaderBytesMissing", [](InstallRecord& r) { r.header_bytes.spans.resize(1); }, {},
     "the kept header bytes do not hold"},
    {"SpansOutOfOrder", [](InstallRecord& r) { std::swap(r.header_bytes.spans.front(), r.header_bytes.spans.back()); },
     {}, "overlap or are out of order"},
    {"SpanPastTheEnd", [](InstallRecord& r) { r.header_bytes.archive_size -= 1; }, {},
     "lies past the end of the archive"},
    {"TooManySpans",
     [](InstallRecord& r) {
         // Sixteen spans of one byte with one byte between them, in order and apart. They also lie
         // past the archive's end, so their number has to be judged before their places for the
         // expected message to come.
         for (std::uint64_t i = 0; i < 16; ++i) r.header_bytes.spans.push_back({r.header_bytes.archive_size + 2 * i, {1}});
     },
     {}, "spans of header bytes"},
    {"SegmentsOfAnotherFolder", [](InstallRecord& r) { r.segments.push_back(r.segments[0]); }, {},
     "it lists segments of 2 folders, the header has 1"},
    {"SegmentsShort", [](InstallRecord& r) { r.segments[0].back().end -= 1; }, {}, "do not cover its output"},
    {"SegmentsOverlap", [](InstallRecord& r) { r.segments[0][1].begin -= 1; }, {}, "are out of order"},
    {"SegmentOutsideItsStream", [](InstallRecord& r) { r.segments[0][1].lzma2->packed_offset = 5; }, {},
     "lie outside its packed stream"},
    {"SegmentTwice", [](InstallRecord& r) { r.segments[0].push_back(r.segments[0].back()); }, {},
     "are out of order"},
    {"TrailingBytes", {},
     [](std::string& b) {
         b += "more";
         // Without this the file would be refused for its length, as CutShort is, and the check
         // for bytes after the record's end would not be reached.
         reframe(b);
     },
     "bytes follow the record's end"},
};

class DamagedRecordTest : public InstallRecordTest, public ::testing::WithParamInterface<DamagedRecord> {};

TEST_P(DamagedRecordTest, IsRefusedWithTheReason) {
    const DamagedRecord& c = GetParam();
    install(dir_.path());
    const fs::path file = install_record_path(dir_.path());
    std::string bytes = read_file(file);
    if (c.change_record) {
        // The good record is decoded, changed and encoded again, so length and CRC fit the changed
        // body and the refusal comes from the wrong value itself.
        auto record = decode_record(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(record) << record.error().chain();
        c.change_record(*record);
        bytes = encode_record(*record);
    }
    // Done last, on the finished bytes, so that no encoding afterwards puts the damage right.
    if (c.change_bytes) c.change_bytes(bytes);
    write_file(file, bytes);

    auto read = read_install_record(dir_.path());
    ASSERT_FALSE(read) << "a damaged record was trusted";
    const std::string chain = read.error().chain();
    // The chain names the file first and the reason after it. The row's message is sought anywhere
    // in the chain, as the full words may hold sizes that depend on the archive.
    EXPECT_TRUE(chain.starts_with("cannot use the install record " + file.string() + ": ")) << chain;
    EXPECT_NE(chain.find(c.message), std::string::npos) << chain;
}

// The row's name becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Records, DamagedRecordTest, ::testing::ValuesIn(DAMAGED_RECORDS),
                         [](const auto& info) { return std::string(info.param.name); });

// A record grown past the most a record may be (576 MiB, sparse here) is
// refused by its size, before a byte of it is read into memory.
TEST_F(InstallRecordTest, AnOversizedRecordIsRefusedByItsSizeAlone) {
    install(dir_.path());
    const fs::path file = install_record_path(dir_.path());
    // The grown file no longer fits the length it states either, so the exact message below also
    // shows that the size limit is judged first.
    fs::resize_file(file, std::uint64_t{576} << 20);
    // ru_maxrss is the highest memory use of the process so far and not its present use, so the
    // difference is how far this read raised the peak.
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    auto read = read_install_record(dir_.path());
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().chain(), "cannot use the install record " + file.string() + ": the record is too large");
    // ru_maxrss is in KiB: reading the file whole would add 576 MiB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
}

// What is done to an install, and what the comparison then says of it.
struct Damage {
    const char* name;
    std::function<void(const fs::path& dir)> apply;
    // Complete, not a selection: a file reported but not listed here fails the test as well.
    std::map<std::string, FileState> differing;  // target -> state
};

void patch_byte(const fs::path& file, std::uint64_t at) {
    // Opened for reading as well as writing, since a stream opened for writing alone would empty
    // the file.
    std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
    io.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    io.get(c);
    // Reading moved the position on by one, and a file stream needs a seek between a read and a
    // write. An offset past the end makes the read fail, and then nothing is written.
    io.seekp(static_cast<std::streamoff>(at));
    // Flipping one bit changes the byte whatever it was and keeps the file's size, so nothing but
    // its CRC can tell.
    io.put(static_cast<char>(c ^ 0x01));
}

const Damage DAMAGES[] = {
    {"None", [](const fs::path&) {}, {}},
    {"FlippedByteAndDeletedFile",
     [](const fs::path& d) {
         // Within the file's 70000 bytes, so its size stays right and the state is Damaged, not
         // WrongSize.
         patch_byte(d / "maps/small.dat", 65000);
         fs::remove(d / "system/l2.exe");
     },
     {{"maps/small.dat", FileState::Damaged}, {"system/l2.exe", FileState::Missing}}},
    {"FlippedByteInAFileOfSeveralSegments", [](const fs::path& d) { patch_byte(d / "maps/world.dat", 5 * MiB + 17); },
     {{"maps/world.dat", FileState::Damaged}}},
    {"CutShortAndEmptyFileGone",
     [](const fs::path& d) {
         fs::resize_file(d / "maps/small.dat", 100);
         // An empty file has no packed data, so its loss is reported but adds no part to fetch.
         fs::remove(d / "system/config/empty.ini");
     },
     {{"maps/small.dat", FileState::WrongSize}, {"system/config/empty.ini", FileState::Missing}}},
    {"FolderInPlaceOfAFile",
     [](const fs::path& d) {
         fs::remove(d / "system/l2.exe");
         // The name is there but is a folder, which is told apart from a file that is missing.
         fs::create_directory(d / "system/l2.exe");
     },
     {{"system/l2.exe", FileState::NotAFile}}},
    {"PlayersOwnFilesAndFolders",
     [](const fs::path& d) {
         // A file the archive does not know is no difference, and neither is the loss of a folder
         // that was empty.
         write_file(d / "system/user.ini", "mine");
         fs::remove_all(d / "logs");
     },
     {}},
};

class DamageTest : public InstallRecordTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamageTest, NamesTheFilesThatDifferAndThePartsThatHoldThem) {
    const Damage& c = GetParam();
    install(dir_.path());
    c.apply(dir_.path());
    auto read = read_install_record(dir_.path());
    ASSERT_TRUE(read && read->has_value());
    const InstallRecord& record = **read;

    // Both thread settings have to give the same answer, down to the order of the parts, which are
    // compared as a list.
    for (unsigned threads : {1u, 0u}) {
        auto compared = compare_install(record.header, record.segments, dir_.path(), {.threads = threads, .control = {}});
        ASSERT_TRUE(compared) << compared.error().chain();
        EXPECT_EQ(compared->files, 5u);
        EXPECT_EQ(compared->without_crc, 0u);
        // Keyed by the path with forward slashes, as in the table; the order in which the files
        // were found does not count.
        std::map<std::string, FileState> found;
        for (const FileFinding& f : compared->differing) found[f.target.generic_string()] = f.state;
        EXPECT_EQ(found, c.differing) << threads;
        EXPECT_EQ(compared->intact(), c.differing.empty());

        // The parts: every segment that overlaps the data of a file that
        // differs, and no other.
        std::vector<PackedPart> expected;
        const auto& segments = record.segments[0];
        for (std::size_t s = 0; s < segments.size(); ++s) {
            for (const FileFinding& f : compared->differing) {
                const auto& e = record.header.entries[f.entry];
                // Ends are exclusive: data at 100-150 meets the segment 100-200 but not 0-100, as
                // 100 < 100 is false. Without the size check an empty file whose offset falls
                // inside a segment would count as overlapping it.
                if (e.size > 0 && e.offset < segments[s].end && segments[s].begin < e.offset + e.size) {
                    expected.push_back({0, s, segments[s].lzma2->packed_offset, segments[s].lzma2->packed_size});
                    // A segment that holds data of two differing files is listed once, and the
                    // outer loop keeps the parts in segment order.
                    break;
                }
            }
        }
        EXPECT_EQ(compared->parts, expected) << threads;
        // A repair would fetch less than the whole archive.
        if (!c.differing.empty()) {
            EXPECT_LT(compared->packed_bytes(), record.header_bytes.archive_size);
            EXPECT_LT(compared->parts.size(), segments.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Installs, DamageTest, ::testing::ValuesIn(DAMAGES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallRecordTest, AFileTooLargeForOnePieceIsComparedInPieces) {
    // 7-Zip keeps the CRC of the whole file; the pieces' CRCs are joined.
    write_tree(dir_ / "big-source", {{"big.dat", lines(70 * MiB + 5, 4)}});
    make_7z(dir_ / "big-source", dir_ / "big.7z", "-mx1");
    EventRecorder recorder;
    ASSERT_TRUE(unpack_archive(dir_ / "big.7z", dir_ / "big", {}, recorder.meter(ProgressPhase::Unpacking)));
    // The origin is left empty: the comparison works from the header and the segments and does not
    // ask where the archive came from.
    ASSERT_TRUE(keep_install_record(dir_ / "big.7z", dir_ / "big", {}));
    auto record = read_install_record(dir_ / "big");
    ASSERT_TRUE(record && record->has_value());
    auto intact = compare_install((*record)->header, (*record)->segments, dir_ / "big");
    ASSERT_TRUE(intact);
    // The intact file comes first: if the pieces' CRCs were joined wrongly, the damage found below
    // would prove nothing.
    EXPECT_TRUE(intact->intact());
    // The file is 70 MiB + 5 bytes long, so this is the fifth byte from its end. A last short
    // piece left out of the joined CRC would let the damage pass.
    patch_byte(dir_ / "big" / "big.dat", 70 * MiB);
    auto damaged = compare_install((*record)->header, (*record)->segments, dir_ / "big");
    ASSERT_TRUE(damaged);
    ASSERT_EQ(damaged->differing.size(), 1u);
    EXPECT_EQ(damaged->differing[0].state, FileState::Damaged);
}

}  // namespace

}  // namespace launcher
