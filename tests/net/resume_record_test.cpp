// The download's record: its exact text, that anything else is no record
// (each field checked, the checksum over all), the file's round trip, and
// the keeper that moves its length on behind an archive being written.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/platform.h"
#include "job/output_file.h"
#include "net/resume_record.h"
#include "support/refused_threads.h"
#include "support/temp_dir.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The quotes belong to the validator, as in an ETag header. The length is below the size and no
// ranges follow it, so the text made from this record has six lines. The changed byte case relies
// on "27900000" standing first at the length.
const ResumeRecord SAMPLE{"https://127.0.0.1:8443/client/client.7z", 38700000, "\"5f3a-24e8f60\"", 27900000};

// The record's body lines with a checksum that fits them, so that a case
// is refused for its field and not for the checksum.
std::string with_checksum(const std::string& body) {
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    // "crc32 ", eight digits, the newline and the closing zero take 16 of these 32 bytes.
    char line[32];
    // The digits are lower-case and padded with zeros to eight. The form is exact: the same
    // checksum in upper case is refused below.
    std::snprintf(line, sizeof line, "crc32 %08lx\n", static_cast<unsigned long>(crc));
    return body + line;
}

// The fields come as text and not as numbers, so that a case can spell a size no integer would
// print: "+1", "0100" or nothing at all.
std::string body(const std::string& url, const std::string& size, const std::string& validator,
                 const std::string& length) {
    // The text ends with its newline, so a case can append an "also" line before the checksum is
    // added over the whole.
    return "quorvel-launcher download record 1\nurl " + url + "\nsize " + size + "\nvalidator " + validator +
           "\nlength " + length + "\n";
}

TEST(ResumeRecord, TextIsSixLinesWithAChecksumAndReadsBack) {
    const std::string text = resume_record_text(SAMPLE);
    // The expected text is put together here and not by the code under test, so a changed format
    // fails even where writing and reading still agree with each other.
    EXPECT_EQ(text, with_checksum(body(SAMPLE.url, "38700000", SAMPLE.validator, "27900000")));
    auto parsed = parse_resume_record(text);
    ASSERT_TRUE(parsed) << parsed.error().chain();
    EXPECT_EQ(*parsed, SAMPLE);
    // A Last-Modified date holds spaces and commas.
    ResumeRecord dated = SAMPLE;
    dated.validator = "Wed, 21 Oct 2015 07:28:00 GMT";
    EXPECT_EQ(parse_resume_record(resume_record_text(dated)).value(), dated);
}

TEST(ResumeRecord, AnythingButTheExactFormIsNoRecord) {
    const std::string good_url = SAMPLE.url;
    const std::string v = SAMPLE.validator;
    const std::string good = resume_record_text(SAMPLE);
    std::string flipped = good;
    // 27900000 becomes 37900000, still below the size of 38700000, so the field stays valid and
    // the checksum alone can refuse it.
    flipped[flipped.find("27900000")] = '3';  // the length, the checksum left as it was
    struct Case {
        const char* name;
        std::string text;
        // A part of the error chain. It ties a case to its reason: a text refused for something
        // else fails the test too.
        const char* why;
    };
    // The range cases have a length of 10 and a size of 100, with exclusive ends. 10-20 touches
    // the first bytes and 20-30 touches 30-40, which a record has to hold merged; 20-101 ends one
    // byte past the size. The length case uses 101 against 100 in the same way.
    const Case cases[] = {
        {"empty", "", "cut off"},
        {"cut off", good.substr(0, good.size() - 5), "cut off"},
        {"no final newline", good.substr(0, good.size() - 1), "cut off"},
        {"a changed byte", flipped, "checksum does not match"},
        {"no checksum", body(good_url, "38700000", v, "27900000") + "\n", "checksum"},
        {"an upper-case checksum", [&] {
             // All after the last space is raised: the digits and the newline, which toupper
             // leaves alone. The case needs a letter among the sample's checksum digits; with
             // decimal digits alone the text would stay good and parse.
             std::string t = good;
             for (std::size_t i = t.rfind(' ') + 1; i < t.size(); ++i) t[i] = static_cast<char>(std::toupper(t[i]));
             return t;
         }(), "checksum"},
        {"another first line", with_checksum("quorvel-launcher download record 2\nurl " + good_url +
                                             "\nsize 1\nvalidator x\nlength 0\n"), "not a download record"},
        {"two lines more", with_checksum(body(good_url, "38700000", v, "27900000") + "also 1-2\nextra 1\n"),
         "six lines"},
        {"another seventh line", with_checksum(body(good_url, "38700000", v, "27900000") + "extra 1\n"), "no also"},
        {"ranges out of order", with_checksum(body(good_url, "100", v, "10") + "also 50-60 20-30\n"), "not one"},
        {"a range touching the length", with_checksum(body(good_url, "100", v, "10") + "also 10-20\n"), "not one"},
        {"ranges touching", with_checksum(body(good_url, "100", v, "10") + "also 20-30 30-40\n"), "not one"},
        {"a range past the size", with_checksum(body(good_url, "100", v, "10") + "also 20-101\n"), "not one"},
        {"an empty range", with_checksum(body(good_url, "100", v, "10") + "also 20-20\n"), "not one"},
        {"a range without its end", with_checksum(body(good_url, "100", v, "10") + "also 20-\n"), "not numbers"},
        {"a range of one number", with_checksum(body(good_url, "100", v, "10") + "also 20\n"), "not numbers"},
        {"a range with a leading zero", with_checksum(body(good_url, "100", v, "10") + "also 020-30\n"), "not numbers"},
        {"two spaces", with_checksum(body(good_url, "100", v, "10") + "also 20-30  40-50\n"), "not numbers"},
        {"a space at the end", with_checksum(body(good_url, "100", v, "10") + "also 20-30 \n"), "not numbers"},
        {"no ranges", with_checksum(body(good_url, "100", v, "10") + "also\n"), "no also"},
        {"too many ranges", [&] {
             std::string ranges = "also";
             // Seventeen ranges of two bytes with two bytes between them, from 20-22 to 84-86.
             // They are in order, apart and within the size of 100, so their number is all that is
             // wrong.
             for (int i = 0; i < 17; ++i) ranges += " " + std::to_string(20 + 4 * i) + "-" + std::to_string(22 + 4 * i);
             return with_checksum(body(good_url, "100", v, "10") + ranges + "\n");
         }(), "too many"},
        {"fields out of order", with_checksum("quorvel-launcher download record 1\nsize 1\nurl " + good_url +
                                              "\nvalidator x\nlength 0\n"), "no url"},
        {"plain http", with_checksum(body("http://127.0.0.1/client.7z", "1", v, "0")), "URL"},
        {"a space in the URL", with_checksum(body("https://127.0.0.1/a b.7z", "1", v, "0")), "URL"},
        {"a URL too long", with_checksum(body("https://127.0.0.1/" + std::string(2100, 'a'), "1", v, "0")), "URL"},
        {"a size with a sign", with_checksum(body(good_url, "+1", v, "0")), "size"},
        {"a size with a leading zero", with_checksum(body(good_url, "0100", v, "0")), "size"},
        {"a size beyond 64 bits", with_checksum(body(good_url, "18446744073709551616", v, "0")), "size"},
        {"an empty size", with_checksum(body(good_url, "", v, "0")), "size"},
        {"a length past the size", with_checksum(body(good_url, "100", v, "101")), "beyond the size"},
        {"a length in hex", with_checksum(body(good_url, "100", v, "0x10")), "length"},
        {"an empty validator", with_checksum(body(good_url, "100", "", "1")), "validator"},
        {"a control character", with_checksum(body(good_url, "100", "\"a\tb\"", "1")), "validator"},
        {"a validator too long", with_checksum(body(good_url, "100", std::string(600, 'e'), "1")), "validator"},
        {"too long a file", good + std::string(5000, '#'), "too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_resume_record(c.text);
        ASSERT_FALSE(parsed);
        EXPECT_NE(parsed.error().chain().find(c.why), std::string::npos) << parsed.error().chain();
    }
}

TEST(ResumeRecord, RangesPastTheLengthTakeASeventhLineAndReadBack) {
    ResumeRecord ranged = SAMPLE;
    // The second range ends at the size itself, which is allowed because ends are exclusive. The
    // first starts well past the length of 27900000, so it does not touch the first bytes.
    ranged.also = {{30000000, 31500000}, {36000000, 38700000}};
    const std::string text = resume_record_text(ranged);
    EXPECT_EQ(text, with_checksum(body(SAMPLE.url, "38700000", SAMPLE.validator, "27900000") +
                                  "also 30000000-31500000 36000000-38700000\n"));
    EXPECT_EQ(parse_resume_record(text).value(), ranged);
    ranged.also.assign(MAX_RECORD_RANGES, HeldRange{});
    // Five bytes held, five missing: 28000000-28000005, 28000010-28000015 and so on. The first
    // starts past the length and none touches the next, so the record is full and still valid.
    for (std::size_t i = 0; i < MAX_RECORD_RANGES; ++i) ranged.also[i] = {28000000 + 10 * i, 28000005 + 10 * i};
    EXPECT_EQ(parse_resume_record(resume_record_text(ranged)).value(), ranged) << "as many ranges as a record holds";
}

TEST(ResumeRecord, HeldRangesMergeAndTheRestIsWhatIsMissing) {
    // The length and ranges before the call, the range added, then what the record holds and lacks
    // after it.
    struct Case {
        const char* name;
        std::uint64_t length;
        std::vector<HeldRange> also;
        HeldRange added;
        std::uint64_t length_after;
        std::vector<HeldRange> also_after;
        std::vector<HeldRange> missing_after;
    };
    // Ranges that touch are joined like ranges that overlap. Adding 10-50 to a length of 10 brings
    // it to 50, where 50-60 begins, so the length runs on to 60 and that range leaves the list.
    // Adding 25-45 to 20-30 and 40-50 leaves the single range 20-50.
    const Case cases[] = {
        {"the first bytes grow", 10, {}, {10, 20}, 20, {}, {{20, 100}}},
        {"a range past them", 10, {}, {50, 60}, 10, {{50, 60}}, {{10, 50}, {60, 100}}},
        {"a range that reaches the next", 10, {{50, 60}}, {30, 50}, 10, {{30, 60}}, {{10, 30}, {60, 100}}},
        {"the first bytes reach a range", 10, {{50, 60}, {70, 80}}, {10, 50}, 60, {{70, 80}}, {{60, 70}, {80, 100}}},
        {"one range across two", 0, {{20, 30}, {40, 50}}, {25, 45}, 0, {{20, 50}}, {{0, 20}, {50, 100}}},
        {"nothing added", 10, {{50, 60}}, {30, 30}, 10, {{50, 60}}, {{10, 50}, {60, 100}}},
        {"all of it", 10, {{50, 60}}, {0, 100}, 100, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResumeRecord record{SAMPLE.url, 100, SAMPLE.validator, c.length, c.also};
        hold_range(record, c.added.begin, c.added.end);
        EXPECT_EQ(record.length, c.length_after);
        EXPECT_EQ(record.also, c.also_after);
        EXPECT_EQ(missing_ranges(record), c.missing_after);
        std::uint64_t missing = 0;
        for (const HeldRange& range : c.missing_after) missing += range.end - range.begin;
        // Held and missing bytes have to add up to the size. With a length of 10 and 50-60 held,
        // 40 bytes are missing on each side of the range and 20 are held.
        EXPECT_EQ(held_bytes(record), 100 - missing);
        EXPECT_TRUE(check_resume_record(record)) << "what hold_range makes can be written";
    }
}

TEST(ResumeRecord, FileRoundTripAndRefusals) {
    TempDir dir;
    const fs::path path = resume_record_path(dir / "client.7z");
    EXPECT_EQ(path, dir / "client.7z.resume");
    // A missing file is a success without a value, while a file that does not parse is an error,
    // as the garbage below shows. A caller can tell a fresh start from a damaged record.
    EXPECT_EQ(read_resume_record(path).value(), std::nullopt) << "no file is no record";
    ASSERT_TRUE(write_resume_record(path, SAMPLE));
    EXPECT_EQ(read_resume_record(path).value(), SAMPLE);
    EXPECT_FALSE(fs::exists(dir / "client.7z.resume.new")) << "the new file was renamed over the old";

    ResumeRecord moved = SAMPLE;
    // A length equal to the size is valid: the whole archive is held.
    moved.length = SAMPLE.size;
    ASSERT_TRUE(write_resume_record(path, moved));
    EXPECT_EQ(read_resume_record(path).value(), moved);

    // What a record cannot hold is not written.
    ResumeRecord bad = SAMPLE;
    // One past the size is the smallest length that is refused.
    bad.length = bad.size + 1;
    // The refusal has to come before the old file is replaced, which is why the record is read
    // once more below.
    auto refused = write_resume_record(path, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().outermost(), "cannot write " + path.string());
    EXPECT_EQ(read_resume_record(path).value(), moved) << "the old record stays";

    write_file(path, "garbage\n");
    auto garbage = read_resume_record(path);
    ASSERT_FALSE(garbage);
    // The outermost words of a read error are the path alone; the reason follows further down the
    // chain.
    EXPECT_EQ(garbage.error().outermost(), path.string());

    ASSERT_TRUE(remove_resume_record(path));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(remove_resume_record(path)) << "removing what is not there";
}

TEST(RecordKeeper, MovesTheLengthOnByStepsAndSettlesOnWhatWasHandedOver) {
    TempDir dir;
    const fs::path archive = dir / "client.7z";
    const fs::path path = resume_record_path(archive);
    // One step and a short tail are written, so three steps keep the length below the size
    // throughout.
    const std::uint64_t size = 3 * RecordKeeper::RECORD_STEP;
    ResumeRecord record{SAMPLE.url, size, SAMPLE.validator, 0};
    auto file = OutputFile::create(archive);
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_resume_record(path, record));
    // The last argument is the position in the archive where writing begins. Here it is the
    // record's own length, so what is written moves the length on and makes no range beside it.
    auto keeper = RecordKeeper::start(archive, path, record, record.length);
    ASSERT_TRUE(keeper) << keeper.error().chain();

    const std::string step(RecordKeeper::RECORD_STEP, 's');
    ASSERT_TRUE(file->write(step));
    ASSERT_TRUE(file->flush());
    // The keeper hears of the bytes after the flush, so that the record does not run ahead of what
    // the file holds.
    ASSERT_TRUE((*keeper)->written(RecordKeeper::RECORD_STEP));
    // A full step is recorded without waiting for the interval (give a loaded
    // machine ten seconds).
    for (int i = 0; i < 1000 && read_resume_record(path).value()->length != RecordKeeper::RECORD_STEP; ++i)
        std::this_thread::sleep_for(10ms);
    // If the wait runs out, the loop ends without a word and this check reports the length it
    // found.
    EXPECT_EQ(read_resume_record(path).value()->length, RecordKeeper::RECORD_STEP);

    ASSERT_TRUE(file->write(std::string_view("tail")));
    ASSERT_TRUE(file->flush());
    // The four bytes are far less than a step and were not announced through written(). settle()
    // takes the position reached and records it exactly, not rounded to a step.
    ASSERT_TRUE((*keeper)->settle(RecordKeeper::RECORD_STEP + 4));
    record.length = RecordKeeper::RECORD_STEP + 4;
    EXPECT_EQ(read_resume_record(path).value(), record);
    EXPECT_EQ(fs::file_size(archive), RecordKeeper::RECORD_STEP + 4);
}

TEST(RecordKeeperDeathTest, AKeeperWhoseThreadCannotStartIsAnError) {
    use_fresh_death_test_processes();
    TempDir dir;
    const fs::path archive = dir / "client.7z";
    const fs::path path = resume_record_path(archive);
    const ResumeRecord record{SAMPLE.url, 1000, SAMPLE.validator, 0};
    // The file object is a temporary, gone at the end of the statement. The test needs the archive
    // on disk, not a writer for it.
    ASSERT_TRUE(OutputFile::create(archive));
    ASSERT_TRUE(write_resume_record(path, record));
    // The block runs in a child process, so the refused threads do not trouble the other tests. It
    // exits with 0 when the start failed as it should and with 1 when a keeper was made.
    // std::_Exit flushes no buffers, but stderr has none, so the message is out by then.
    EXPECT_EXIT(
        {
            auto keeper = with_thread_starts_refused([&] { return RecordKeeper::start(archive, path, record, 0); });
            std::fprintf(stderr, "%s\n", keeper ? "started" : keeper.error().chain().c_str());
            std::_Exit(keeper ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "cannot start a thread: Resource temporarily unavailable");
}

TEST(RecordKeeper, ARangePastTheLengthIsRecordedBesideIt) {
    TempDir dir;
    const fs::path archive = dir / "client.7z";
    const fs::path path = resume_record_path(archive);
    const std::uint64_t step = RecordKeeper::RECORD_STEP;
    // The length of 5 is the size of "first". The new range begins at four steps, far from it, so
    // the two cannot merge and the length has to stay 5.
    ResumeRecord record{SAMPLE.url, 8 * step, SAMPLE.validator, 5};
    write_file(archive, "first");
    ASSERT_TRUE(write_resume_record(path, record));
    auto file = OutputFile::write_at(archive, 4 * step);
    ASSERT_TRUE(file) << file.error().chain();
    // Started at four steps and not at the record's length, so what is written counts as a range
    // beside the first bytes.
    auto keeper = RecordKeeper::start(archive, path, record, 4 * step);
    ASSERT_TRUE(keeper) << keeper.error().chain();
    ASSERT_TRUE(file->write(std::string(step + 3, 'r')));
    ASSERT_TRUE(file->flush());
    // The argument is a position in the archive, not a count: step + 3 bytes written from 4 * step
    // end at 5 * step + 3.
    ASSERT_TRUE((*keeper)->settle(5 * step + 3));
    ASSERT_TRUE(file->close());
    record.also = {{4 * step, 5 * step + 3}};
    EXPECT_EQ(read_resume_record(path).value(), record);
    const std::string held = read_file(archive);
    ASSERT_EQ(held.size(), 5 * step + 3);
    EXPECT_EQ(held.substr(0, 5), "first") << "the bytes before the range are kept";
    EXPECT_EQ(held.substr(5, 4 * step - 5), std::string(4 * step - 5, '\0')) << "the gap reads as zeros";
    EXPECT_EQ(held.substr(4 * step), std::string(step + 3, 'r'));
}

// Another connection's ranges, handed to the keeper while its own range
// does not move, are recorded within an interval, and at the settle with the
// keeper's own range.
TEST(RecordKeeper, RangesOfOtherConnectionsAreRecordedTooEvenWhileItsOwnStandsStill) {
    TempDir dir;
    const fs::path archive = dir / "client.7z";
    const fs::path path = resume_record_path(archive);
    const std::uint64_t step = RecordKeeper::RECORD_STEP;
    ResumeRecord record{SAMPLE.url, 8 * step, SAMPLE.validator, 0};
    ASSERT_TRUE(write_resume_record(path, record));
    auto file = OutputFile::create(archive);
    ASSERT_TRUE(file);
    auto keeper = RecordKeeper::start(archive, path, record, 0);
    ASSERT_TRUE(keeper) << keeper.error().chain();
    {
        // The other connection's own handle, writing by position.
        auto other = platform::open_for_lock(archive);
        ASSERT_TRUE(other);
        // Seven bytes more than are announced at first; they are handed over just before the
        // settle.
        const std::string part(step + 7, 'o');
        ASSERT_TRUE(platform::write_at(*other, 4 * step,
                                       std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size())));
    }
    (*keeper)->also_hold(4 * step, 5 * step);
    // written() is not called in this test, so also_hold() alone has to get the record rewritten.
    // The wait is at most ten seconds, 1000 rounds of 10 ms.
    for (int i = 0; i < 1000 && read_resume_record(path).value()->also.empty(); ++i) std::this_thread::sleep_for(10ms);
    ResumeRecord expected = record;
    expected.also = {{4 * step, 5 * step}};
    EXPECT_EQ(read_resume_record(path).value(), expected) << "within an interval, the front still at 0";

    ASSERT_TRUE(file->write(std::string(step, 'f')));
    ASSERT_TRUE(file->flush());
    (*keeper)->also_hold(5 * step, 5 * step + 7);
    ASSERT_TRUE((*keeper)->settle(step));
    expected.length = step;
    // The two ranges handed over meet at 5 * step, so they are recorded as one. The front, now at
    // one step, is still apart from them.
    expected.also = {{4 * step, 5 * step + 7}};
    EXPECT_EQ(read_resume_record(path).value(), expected);
}

TEST(OutputFileContinue, CutsWhatLiesPastTheKeptBytesAndWritesOn) {
    TempDir dir;
    const fs::path path = dir / "client.7z";
    // "kept bytes" is ten bytes long, so continuing at 10 cuts the file from the bar on.
    write_file(path, "kept bytes|garbage tail");
    {
        auto file = OutputFile::continue_at(path, 10);
        ASSERT_TRUE(file) << file.error().chain();
        ASSERT_TRUE(file->write(std::string_view("+more")));
        // Closed before the file is read back, so that nothing written is still waiting in the
        // object.
        ASSERT_TRUE(file->close());
    }
    EXPECT_EQ(read_file(path), "kept bytes+more");
    // Ten kept bytes and the five of "+more" make 15. A file shorter than the position is an error
    // and is not padded up to it.
    auto shorter = OutputFile::continue_at(path, 100);
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().chain(), "the file holds 15 bytes, not the 100 expected");
    EXPECT_EQ(read_file(path), "kept bytes+more") << "a file too short is left alone";
    // Even with 0 bytes to keep the file has to exist; continuing is not creating.
    EXPECT_FALSE(OutputFile::continue_at(dir / "missing.7z", 0));
}

}  // namespace

}  // namespace launcher
