// The written form, one fact a line:
//
//   quorvel-holes 1
//   size <bytes>
//   start <64 hex digits>
//   punched <begin> <end>      (any number of these lines, then the others)
//   refetch <begin> <end>
//   checked <first> <end>
//   restart <folder> <output> <packed>
//   crc <8 hex digits>         (CRC-32 of every line before it)
#include "install/holes_record.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <zlib.h>

#include "base/bytes.h"
#include "base/paths.h"
#include "base/platform.h"
#include "job/install_files.h"
#include "sevenz/archive.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FIRST_LINE = "quorvel-holes 1";

std::uint32_t crc_of(std::string_view text) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        const std::size_t space = line.find(' ');
        out.push_back(line.substr(0, space));
        if (space == std::string_view::npos) break;
        line.remove_prefix(space + 1);
    }
    return out;
}

// Ranges in order, apart, none empty, within [low, high).
bool ranges_hold(const std::vector<HoleRange>& ranges, std::uint64_t low, std::uint64_t high) {
    std::uint64_t at = low;
    for (const HoleRange& r : ranges) {
        if (r.begin < at || r.end <= r.begin || r.end > high) return false;
        at = r.end + 1;
    }
    return true;
}

}  // namespace

std::string holes_record_text(const HolesRecord& record) {
    std::string text = fmt::format("{}\nsize {}\nstart ", FIRST_LINE, record.size);
    for (std::uint8_t byte : record.start) text += fmt::format("{:02x}", byte);
    text += '\n';
    for (const HoleRange& r : record.punched) text += fmt::format("punched {} {}\n", r.begin, r.end);
    for (const HoleRange& r : record.refetch) text += fmt::format("refetch {} {}\n", r.begin, r.end);
    for (const HoleRange& r : record.checked) text += fmt::format("checked {} {}\n", r.begin, r.end);
    for (const ScanRestart& r : record.restarts) text += fmt::format("restart {} {} {}\n", r.folder, r.output, r.packed);
    text += fmt::format("crc {:08x}\n", crc_of(text));
    return text;
}

Result<HolesRecord> parse_holes_record(std::string_view text) {
    if (text.size() > MAX_HOLES_RECORD_SIZE) return fail("the record is too long");
    const std::size_t crc_at = text.rfind("crc ");
    if (crc_at == std::string_view::npos || (crc_at > 0 && text[crc_at - 1] != '\n'))
        return fail("the record has no checksum");
    const std::string_view crc_line = text.substr(crc_at);
    if (crc_line != fmt::format("crc {:08x}\n", crc_of(text.substr(0, crc_at)))) return fail("the record's checksum does not hold");

    HolesRecord record;
    bool sized = false;
    bool started = false;
    std::string_view body = text.substr(0, crc_at);
    std::size_t lines = 0;
    // The kinds of lines come in their order: a later kind ends an earlier one.
    int kind_at = 0;
    while (!body.empty()) {
        const std::size_t newline = body.find('\n');
        if (newline == std::string_view::npos) return fail("the record's last line is cut off");
        const std::string_view line = body.substr(0, newline);
        body.remove_prefix(newline + 1);
        if (++lines > 4 * MAX_HOLES_RECORD_LINES + 3) return fail("the record holds too many lines");
        if (lines == 1) {
            if (line != FIRST_LINE) return fail("not a record of given-back archive bytes");
            continue;
        }
        const std::vector<std::string_view> w = words(line);
        if (w.empty()) return fail("the record holds an empty line");
        auto numbers = [&](std::size_t count) -> std::optional<std::vector<std::uint64_t>> {
            if (w.size() != count + 1) return std::nullopt;
            std::vector<std::uint64_t> values;
            for (std::size_t i = 1; i <= count; ++i) {
                auto value = parse_canonical_decimal(w[i]);
                if (!value) return std::nullopt;
                values.push_back(*value);
            }
            return values;
        };
        auto in_order = [&](int kind) {
            if (kind < kind_at) return false;
            kind_at = kind;
            return true;
        };
        if (w[0] == "size" && !sized && lines == 2) {
            auto v = numbers(1);
            if (!v) return fail("the record's size is no number");
            record.size = (*v)[0];
            sized = true;
        } else if (w[0] == "start" && sized && !started && w.size() == 2 && w[1].size() == 64) {
            for (std::size_t i = 0; i < 32; ++i) {
                std::uint8_t byte = 0;
                auto [end, error] = std::from_chars(w[1].data() + 2 * i, w[1].data() + 2 * i + 2, byte, 16);
                if (error != std::errc() || end != w[1].data() + 2 * i + 2) return fail("the record's start is no hex");
                record.start[i] = byte;
            }
            started = true;
        } else if (!started) {
            return fail("the record does not begin with the archive's size and start");
        } else if (w[0] == "punched" || w[0] == "refetch" || w[0] == "checked") {
            const int kind = w[0] == "punched" ? 1 : w[0] == "refetch" ? 2 : 3;
            auto v = numbers(2);
            if (!v || !in_order(kind)) return fail(fmt::format("the record's {} line is not in its form", w[0]));
            auto& list = kind == 1 ? record.punched : kind == 2 ? record.refetch : record.checked;
            if (list.size() == MAX_HOLES_RECORD_LINES) return fail("the record holds too many ranges");
            list.push_back({(*v)[0], (*v)[1]});
        } else if (w[0] == "restart") {
            auto v = numbers(3);
            if (!v || !in_order(4) || (*v)[0] > UINT32_MAX) return fail("the record's restart line is not in its form");
            if (record.restarts.size() == MAX_HOLES_RECORD_LINES) return fail("the record holds too many restarts");
            record.restarts.push_back({static_cast<std::uint32_t>((*v)[0]), (*v)[1], (*v)[2]});
        } else {
            return fail("the record holds a line it should not");
        }
    }
    if (!started) return fail("the record does not name its archive");
    const std::uint64_t low = sevenz::SIGNATURE_HEADER_SIZE;
    if (!ranges_hold(record.punched, low, record.size) || !ranges_hold(record.refetch, low, record.size))
        return fail("the record's ranges are not in order within the archive");
    for (const HoleRange& r : record.refetch) {
        // Only holes are fetched again.
        const bool inside = std::ranges::any_of(
            record.punched, [&](const HoleRange& p) { return p.begin <= r.begin && r.end <= p.end; });
        if (!inside) return fail("the record fetches again what it never gave back");
    }
    if (!ranges_hold(record.checked, 0, UINT32_MAX)) return fail("the record's checked files are not in order");
    for (std::size_t i = 1; i < record.restarts.size(); ++i) {
        const ScanRestart& a = record.restarts[i - 1];
        const ScanRestart& b = record.restarts[i];
        if (b.folder < a.folder || (b.folder == a.folder && (b.output <= a.output || b.packed <= a.packed)))
            return fail("the record's restarts are not in order");
    }
    for (const ScanRestart& r : record.restarts) {
        if (r.packed < low || r.packed >= record.size) return fail("the record's restarts lie outside the archive");
    }
    return record;
}

Result<std::optional<HolesRecord>> read_holes_record(const fs::path& archive) {
    const fs::path path = holes_record_path(archive);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<HolesRecord>{};
    auto file = platform::open_for_reading(path);
    if (!file) return with_context(std::move(file).error(), fmt::format("cannot read {}", display_path(path)));
    const std::uint64_t size = TRY(platform::file_size(*file));
    if (size > MAX_HOLES_RECORD_SIZE) return fail(fmt::format("{} is too long to be a record", display_path(path)));
    std::string text(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        auto read = platform::read_at(*file, got,
                                      std::span(reinterpret_cast<std::uint8_t*>(text.data()) + got, text.size() - got));
        if (!read) return with_context(std::move(read).error(), fmt::format("cannot read {}", display_path(path)));
        if (*read == 0) break;
        got += *read;
    }
    text.resize(got);
    auto record = parse_holes_record(text);
    if (!record) return with_context(std::move(record).error(), display_path(path));
    return std::optional<HolesRecord>(std::move(*record));
}

Result<> write_holes_record(const fs::path& archive, const HolesRecord& record, const fs::path& owned_root) {
    const fs::path path = holes_record_path(archive);
    auto cannot = [&](Error error) { return with_context(std::move(error), fmt::format("cannot write {}", display_path(path))); };
    const fs::path fresh = resume_record_temp_path(path);
    if (auto written = platform::write_file_flushed_below(owned_root, fresh, holes_record_text(record)); !written)
        return cannot(std::move(written).error());
    if (auto renamed = platform::rename_replace_below(owned_root, fresh, path); !renamed)
        return cannot(std::move(renamed).error());
    return {};
}

}  // namespace launcher
