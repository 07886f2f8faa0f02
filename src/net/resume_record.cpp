// The record is a few lines of text, written whole and read whole:
//
//   quorvel-launcher download record 1
//   url https://dist.example/client.7z
//   size 38700000
//   validator "5f3a-24e8f60"
//   length 27900000
//   also 30000000-31500000 36000000-38700000
//   crc32 0a1b2c3d
//
// The "also" line (ranges past the length, each begin-end) is there only
// when there are such ranges. The last line is the CRC-32 of everything
// before it, so that a record cut short or overwritten by anything else is
// no record.
#include "net/resume_record.h"

#include <algorithm>
#include <charconv>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "base/bytes.h"
#include "base/paths.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The parser compares this whole line, so changing one character of it makes each record already
// on a disk count as no record.
constexpr std::string_view FIRST_LINE = "quorvel-launcher download record 1";

// Bytes from 0x80 up fail whether char is signed (they are then below 0x20) or not (above 0x7e).
// Newlines fail too, which keeps a value from breaking the record's lines.
bool printable(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::uint32_t checksum(std::string_view text) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}


}  // namespace

// Both the writer and the parser end up here, so what gets written is also accepted when read. The
// limits keep the text within MAX_RECORD_SIZE: a URL of 2048, a validator of 512 and 16 ranges of
// at most 42 characters each, with the keys and numbers, stay under 3400 bytes.
Result<> check_resume_record(const ResumeRecord& record) {
    // A space is refused here, though the validator may have one inside it.
    if (record.url.empty() || record.url.size() > MAX_RECORD_URL_SIZE || !record.url.starts_with("https://") ||
        !std::ranges::all_of(record.url, [](char c) { return c > 0x20 && c <= 0x7e; })) {
        return fail("the URL is not one a record holds");
    }
    if (record.validator.empty() || record.validator.size() > MAX_RECORD_VALIDATOR_SIZE || !printable(record.validator) ||
        record.validator.front() == ' ' || record.validator.back() == ' ') {
        return fail("the validator is not one a record holds");
    }
    // A length equal to the size passes: that is an archive held whole.
    if (record.length > record.size) {
        return fail(fmt::format("the length {} is beyond the size {}", record.length, record.size));
    }
    if (record.also.size() > MAX_RECORD_RANGES) return fail("the record holds too many ranges");
    std::uint64_t after = record.length;
    for (const HeldRange& range : record.also) {
        // `<=` refuses a range that touches the one before, since the two should have been one.
        // With length 27900000, a range from 27900000 fails and one from 30000000 passes, after
        // which the next has to begin past its end. With length 0, a range from 0 fails as well:
        // it belongs in the length.
        if (range.begin <= after || range.end <= range.begin || range.end > record.size)
            return fail(fmt::format("the range {}-{} is not one the record holds", range.begin, range.end));
        after = range.end;
    }
    return {};
}

ByteRanges held_ranges(const ResumeRecord& record) {
    ByteRanges ranges;
    ranges.add(0, record.length);
    for (const HeldRange& range : record.also) ranges.add(range.begin, range.end);
    return ranges;
}

// Rebuilds the length and the ranges from the merged set, so a new range may close gaps. With
// length 100 and 200-300 held, adding 50-250 gives length 300 and no ranges. The count is not
// limited here; keep_largest_ranges has to run before the record is written.
void hold_range(ResumeRecord& record, std::uint64_t begin, std::uint64_t end) {
    ByteRanges ranges = held_ranges(record);
    ranges.add(begin, end);
    record.length = 0;
    record.also.clear();
    for (auto [first, last] : ranges.ranges()) {
        // Only the range that starts at 0 can be the length. When there is none, the length stays
        // the 0 set above.
        if (first == 0) {
            record.length = last;
        } else {
            record.also.push_back({first, last});
        }
    }
}

void keep_largest_ranges(ResumeRecord& record) {
    while (record.also.size() > MAX_RECORD_RANGES) {
        // Of equally small ranges the earliest goes. Erasing keeps the others in order, as
        // check_resume_record wants them, and the length is never given up.
        auto smallest = std::ranges::min_element(record.also, {}, [](const HeldRange& r) { return r.end - r.begin; });
        record.also.erase(smallest);
    }
}

// A plain sum is right only because the ranges do not overlap. The record at the top of the file
// gives 27900000 + 1500000 + 2700000 = 32100000.
std::uint64_t held_bytes(const ResumeRecord& record) {
    std::uint64_t held = record.length;
    for (const HeldRange& range : record.also) held += range.end - range.begin;
    return held;
}

// For the record at the top of the file these are 27900000-30000000 and 31500000-36000000.
std::vector<HeldRange> missing_ranges(const ResumeRecord& record) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    held_ranges(record).add_missing(0, record.size, gaps);
    std::vector<HeldRange> missing;
    for (auto [first, last] : gaps) missing.push_back({first, last});
    return missing;
}

// Does not check the fields: a newline in the URL or the validator would shift the lines, so
// write_resume_record checks the record first.
std::string resume_record_text(const ResumeRecord& record) {
    std::string text = fmt::format("{}\nurl {}\nsize {}\nvalidator {}\nlength {}\n", FIRST_LINE, record.url,
                                   record.size, record.validator, record.length);
    if (!record.also.empty()) {
        text += "also";
        for (const HeldRange& range : record.also) text += fmt::format(" {}-{}", range.begin, range.end);
        text += '\n';
    }
    // The checksum is taken before the append, so it covers the lines above and not its own. The
    // padding to eight digits matters, since the parser takes no other width.
    text += fmt::format("crc32 {:08x}\n", checksum(text));
    return text;
}

Result<ResumeRecord> parse_resume_record(std::string_view text) {
    if (text.size() > MAX_RECORD_SIZE) return fail("the record is too long");
    if (!text.ends_with('\n')) return fail("the record is cut off");
    std::vector<std::string_view> lines;
    for (std::string_view rest = text; !rest.empty();) {
        // Always finds a newline, because the text was seen to end with one. Otherwise end + 1
        // would wrap to 0, nothing would be removed and the loop would not end.
        std::size_t end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    if (lines.size() != 6 && lines.size() != 7) return fail("the record does not have its six lines (seven with ranges)");
    if (lines[0] != FIRST_LINE) return fail("not a download record");

    // The checksum first: a record that is not intact says nothing.
    constexpr std::string_view crc_key = "crc32 ";
    const std::string_view crc_line = lines.back();
    if (!crc_line.starts_with(crc_key) || crc_line.size() != crc_key.size() + 8) return fail("the record has no checksum");
    std::string_view hex = crc_line.substr(crc_key.size());
    std::uint32_t stated = 0;
    auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), stated, 16);
    // from_chars also takes upper-case digits and stops quietly at a character that is no digit.
    // The writer produces neither, so both are refused.
    if (ec != std::errc{} || end != hex.data() + hex.size() ||
        !std::ranges::all_of(hex, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
        return fail("the record has no checksum");
    }
    // Cuts off the last line and its newline (14 + 1 bytes), which leaves what resume_record_text
    // had when it took the checksum, the newline before "crc32" included.
    if (checksum(text.substr(0, text.size() - crc_line.size() - 1)) != stated) {
        return fail("the record's checksum does not match");
    }

    // The value is everything after the key and one space, so a validator with spaces inside comes
    // back whole. The size test comes before the index, which would otherwise run past a line that
    // is only the key.
    auto field = [&](std::size_t line, std::string_view key) -> Result<std::string_view> {
        std::string_view text_line = lines[line];
        if (!text_line.starts_with(key) || text_line.size() <= key.size() || text_line[key.size()] != ' ')
            return fail(fmt::format("the record has no {}", key));
        return text_line.substr(key.size() + 1);
    };
    ResumeRecord record;
    record.url = std::string(TRY(field(1, "url")));
    auto size = parse_canonical_decimal(TRY(field(2, "size")));
    if (!size) return fail("the record's size is not a number");
    record.size = *size;
    record.validator = std::string(TRY(field(3, "validator")));
    auto length = parse_canonical_decimal(TRY(field(4, "length")));
    if (!length) return fail("the record's length is not a number");
    record.length = *length;
    if (lines.size() == 7) {
        std::string_view ranges = TRY(field(5, "also"));
        while (!ranges.empty()) {
            const std::size_t space = ranges.find(' ');
            const std::string_view range = ranges.substr(0, space);
            const std::size_t dash = range.find('-');
            auto begin = parse_canonical_decimal(range.substr(0, dash));
            // Without a dash, dash + 1 would wrap to 0 and a lone 500 would be read as 500-500.
            auto end = dash == std::string_view::npos ? std::nullopt : parse_canonical_decimal(range.substr(dash + 1));
            if (!begin || !end) return fail("the record's ranges are not numbers");
            // Tested before the push, so a long line stops at its seventeenth range.
            if (record.also.size() == MAX_RECORD_RANGES) return fail("the record holds too many ranges");
            record.also.push_back({*begin, *end});
            if (space == std::string_view::npos) break;
            ranges.remove_prefix(space + 1);
            if (ranges.empty()) return fail("the record's ranges are not numbers");
        }
    }
    // Up to here each field was only read by itself; this checks the limits and how length, ranges
    // and size fit together.
    TRY(check_resume_record(record));
    return record;
}

Result<std::optional<ResumeRecord>> read_resume_record(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::optional<ResumeRecord>{};
    auto file = platform::open_for_reading(path);
    if (!file) return with_context(std::move(file).error(), fmt::format("cannot read {}", display_path(path)));
    std::uint64_t size = TRY(platform::file_size(*file));
    // Checked before the buffer is made, so a huge file at this path costs no memory.
    if (size > MAX_RECORD_SIZE) return fail(fmt::format("{} is too long to be a download record", display_path(path)));
    std::string text(static_cast<std::size_t>(size), '\0');
    auto got = platform::read_at(*file, 0, std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    if (!got) return with_context(std::move(got).error(), fmt::format("cannot read {}", display_path(path)));
    // The read may give fewer bytes than the size promised. The rest would be zeros, so it is cut
    // off and the parser judges what was really read.
    text.resize(*got);
    auto record = parse_resume_record(text);
    if (!record) return with_context(std::move(record).error(), display_path(path));
    return std::optional<ResumeRecord>(std::move(*record));
}

Result<> write_resume_record(const fs::path& path, const ResumeRecord& record, const fs::path& owned_root) {
    auto cannot = [&](Error error) { return with_context(std::move(error), fmt::format("cannot write {}", display_path(path))); };
    // Comes before anything touches the disk, so a record that could not be read back never
    // replaces one that can.
    if (auto checked = check_resume_record(record); !checked) return cannot(std::move(checked).error());
    // Until the rename, the old record stays in place under its own name.
    const fs::path fresh = resume_record_temp_path(path);
    if (auto written = platform::write_file_flushed_below(owned_root, fresh, resume_record_text(record)); !written)
        return cannot(std::move(written).error());
    if (auto renamed = platform::rename_replace_below(owned_root, fresh, path); !renamed)
        return cannot(std::move(renamed).error());
    return {};
}

Result<> remove_resume_record(const fs::path& path, const fs::path& owned_root) {
    if (owned_root.empty()) {
        std::error_code ec;
        // A file that is not there sets no error, so removing twice succeeds.
        fs::remove(path, ec);
        if (ec) return with_context(fs_error(ec), fmt::format("cannot remove {}", display_path(path)));
        return {};
    }
    if (auto removed = platform::remove_below(owned_root, path); !removed)
        return with_context(std::move(removed).error(), fmt::format("cannot remove {}", display_path(path)));
    return {};
}

// --- RecordKeeper ----------------------------------------------------------------

Result<std::unique_ptr<RecordKeeper>> RecordKeeper::start(const fs::path& archive, const fs::path& path,
                                                          ResumeRecord record, std::uint64_t begin,
                                                          const fs::path& owned_root) {
    // A handle of its own for the flushes, so that the keeper's thread never
    // touches the stream the download writes through.
    auto handle = owned_root.empty() ? platform::open_for_lock(archive)
                                     : platform::open_for_writing_below(owned_root, archive);
    if (!handle) return with_context(std::move(handle).error(), fmt::format("cannot write {}", display_path(archive)));
    std::unique_ptr<RecordKeeper> keeper(new RecordKeeper(std::move(*handle), path, std::move(record), begin, owned_root));
    // The thread keeps a plain pointer, which stays good when the unique_ptr is moved to the
    // caller. The destructor joins the thread before the members go.
    keeper->thread_ = TRY(platform::start_thread([raw = keeper.get()] { raw->run(); }));
    return keeper;
}

RecordKeeper::RecordKeeper(platform::FileHandle archive, fs::path path, ResumeRecord record, std::uint64_t begin,
                           fs::path owned_root)
    : archive_(std::move(archive)), path_(std::move(path)), owned_root_(std::move(owned_root)),
      record_(std::move(record)), begin_(begin) {
    MutexLock lock(mutex_);
    // Both start at `begin`, so the lag counts only this range's bytes and not those the first
    // record already names.
    written_ = recorded_ = begin;
}

RecordKeeper::~RecordKeeper() { stop(); }

// Records nothing more: run() leaves its loop without a last record, and only settle() writes one.
// It may be called twice, as settle() and then the destructor do, because a joined thread is no
// longer joinable.
void RecordKeeper::stop() {
    {
        // The flag is set under the lock so that run() cannot miss the wake between testing it and
        // starting to wait.
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Called by run() with the mutex released, and by settle() once the thread has ended, so two calls
// never overlap. The flush has to come first: the record may name only what it covered.
Result<> RecordKeeper::record(std::uint64_t end, const ByteRanges& also) {
    if (auto flushed = platform::flush_to_disk(archive_); !flushed)
        return with_context(std::move(flushed).error(), fmt::format("cannot write {}", display_path(path_)));
    // record_ itself never changes; each record is built anew from it, the whole range from begin_
    // and all the other ranges. A range that keep_largest_ranges drops this time can therefore be
    // named again later.
    ResumeRecord moved = record_;
    hold_range(moved, begin_, end);
    for (auto [first, last] : also.ranges()) hold_range(moved, first, last);
    keep_largest_ranges(moved);
    return write_resume_record(path_, moved, owned_root_);
}

void RecordKeeper::run() {
    MutexLock lock(mutex_);
    while (!stopping_) {
        // The step or the interval, whichever comes first (a wait may also
        // end for nothing: the loop asks again).
        const auto deadline = std::chrono::steady_clock::now() + RECORD_INTERVAL;
        // The subtraction cannot wrap: recorded_ takes only earlier values of written_ while this
        // loop runs, and written_ never goes back.
        while (!stopping_ && written_ - recorded_ < RECORD_STEP &&
               wake_.wait_until(lock, deadline) == std::cv_status::no_timeout) {
        }
        if (stopping_) break;
        if (written_ == recorded_ && !also_changed_) continue;
        // Bytes that arrive during the flush may not be covered by it, so the record names only
        // the end seen now.
        const std::uint64_t end = written_;
        // Taken before the flush, which then covers them.
        const ByteRanges also = also_;
        // Cleared before the unlock: a range that also_hold adds during the flush sets it again
        // and gets the next round.
        also_changed_ = false;
        // The flush can be slow; written() and also_hold() can take the lock meanwhile.
        lock.unlock();
        auto recorded = record(end, also);
        lock.lock();
        // One failure ends the thread for good. The error stays, and written() and settle() return
        // it from then on.
        if (!recorded) {
            error_ = std::move(recorded).error();
            break;
        }
        recorded_ = end;
        caught_up_.notify_all();
    }
    // Nobody waits for a keeper that has stopped.
    caught_up_.notify_all();
}

// Less than 2 MiB behind it returns at once, from 2 to 4 MiB it wakes the keeper and goes on, and
// beyond 4 MiB it waits until a record catches up or the keeper ends.
Result<> RecordKeeper::written(std::uint64_t end) {
    MutexLock lock(mutex_);
    if (error_) return std::unexpected(*error_);
    written_ = std::max(written_, end);
    if (written_ - recorded_ < RECORD_STEP) return {};
    wake_.notify_one();
    while (!error_ && !stopping_ && written_ - recorded_ > MAX_LAG) caught_up_.wait(lock);
    if (error_) return std::unexpected(*error_);
    return {};
}

// Does not wake the keeper: the range goes into the record of the next step or interval. also_ is
// never emptied, as each record is built from all of it.
void RecordKeeper::also_hold(std::uint64_t begin, std::uint64_t end) {
    if (begin >= end) return;
    MutexLock lock(mutex_);
    also_.add(begin, end);
    also_changed_ = true;
}

Result<> RecordKeeper::settle(std::uint64_t end) {
    stop();
    // The keeper's thread has ended: the lock only says so to the analysis.
    MutexLock lock(mutex_);
    if (error_) return std::unexpected(*error_);
    // The last record already says this. It also holds when nothing arrived, since recorded_
    // starts at the range's begin and the caller's record is on the disk.
    if (end == recorded_ && !also_changed_) return {};
    TRY(record(end, also_));
    also_changed_ = false;
    // Reached only when the record was written, so after a failure another settle() tries again.
    recorded_ = end;
    return {};
}

}  // namespace launcher
