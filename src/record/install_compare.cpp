// The comparison: a look at every planned file (kind and size, in the
// archive's order), then the CRCs of those whose size holds, read by a pool
// of threads in pieces of at most PIECE_SIZE, each piece in reads of
// READ_SIZE into the thread's own buffer, small enough that the bytes are
// still in the processor's cache when the CRC goes over them.
#include "record/install_compare.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <zlib.h>

#include "base/platform.h"
#include "unpack/reader_7z.h"
#include "unpack/unpack_plan.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t PIECE_SIZE = std::uint64_t{32} << 20;
constexpr std::size_t READ_SIZE = 256 << 10;

// A file whose CRC is to be computed.
struct Pending {
    std::size_t finding_if_bad = 0;  // index into the checked files
    fs::path path;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::size_t first_piece = 0, pieces = 0;
};

struct Piece {
    std::size_t file = 0;  // index into the pending files
    std::uint64_t offset = 0, length = 0;
    std::uint32_t crc = 0;
    std::optional<Error> error;  // could not be read
    bool short_read = false;     // the file ended early (it shrank)
};

std::uint32_t crc_of(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    // zlib takes at most a uInt at once; READ_SIZE is far below it.
    return static_cast<std::uint32_t>(crc32(crc, bytes.data(), static_cast<uInt>(bytes.size())));
}

void read_piece(Piece& piece, const Pending& file, std::vector<std::uint8_t>& buffer, const JobControl& control) {
    auto handle = platform::open_for_reading(file.path);
    if (!handle) {
        piece.error = std::move(handle).error();
        return;
    }
    std::uint32_t crc = 0;
    std::uint64_t at = piece.offset;
    const std::uint64_t end = piece.offset + piece.length;
    while (at < end) {
        if (control.cancelled()) return;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - at));
        auto got = platform::read_at(*handle, at, std::span(buffer).first(want));
        if (!got) {
            piece.error = std::move(got).error();
            return;
        }
        if (*got == 0) {
            piece.short_read = true;
            return;
        }
        crc = crc_of(std::span(buffer).first(*got), crc);
        at += *got;
    }
    piece.crc = crc;
}

// Runs every piece on `threads` threads (the calling one among them).
// Fails only when cancelled.
Result<> read_pieces(std::vector<Piece>& pieces, const std::vector<Pending>& files, unsigned threads,
                     const JobControl& control, const std::function<void(std::uint64_t)>& on_progress) {
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> read{0};
    auto work = [&](bool calling) {
        std::vector<std::uint8_t> buffer(READ_SIZE);
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < pieces.size();) {
            read_piece(pieces[i], files[pieces[i].file], buffer, control);
            const std::uint64_t so_far = read.fetch_add(pieces[i].length, std::memory_order_relaxed) + pieces[i].length;
            if (calling && on_progress) on_progress(so_far);
        }
    };
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) {
        auto started = platform::start_thread([&work] { work(false); });
        // Fewer threads than asked for only make it slower; the calling
        // thread alone still gets through every piece.
        if (!started) break;
        pool.push_back(std::move(*started));
    }
    work(true);
    for (std::jthread& thread : pool) thread.join();
    return control.check();
}

// The files whose CRC is to be computed, each with its finding ready
// should the CRC not hold.
struct CrcChecks {
    std::vector<Pending> files;
    std::vector<FileFinding> findings;  // by Pending::finding_if_bad, of state Damaged
};

// True when a folder between `install_dir` and its `target` is a link: what
// lies behind it is not the client's, and the unpack replaces the link with a
// real folder before it writes there.
bool behind_a_link(const fs::path& install_dir, const fs::path& target) {
    fs::path folder = install_dir;
    const fs::path parent = target.parent_path();
    for (const fs::path& part : parent) {
        folder /= part;
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(folder, ec))) return true;
    }
    return false;
}

// Fills in why the file at `path` differs by what a look at it tells
// (missing, not a plain file, unreadable, another size); false when its kind
// and size hold.
bool differs_at_a_look(const fs::path& path, FileFinding& finding) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) return true;  // the finding's state is Missing already
    if (ec) {
        finding.state = FileState::Unreadable;
        finding.detail = fs_error(ec).chain();
        return true;
    }
    if (status.type() != fs::file_type::regular) {
        finding.state = FileState::NotAFile;
        return true;
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        finding.state = FileState::Unreadable;
        finding.detail = fs_error(ec).chain();
        return true;
    }
    if (size != finding.expected_size) {
        finding.state = FileState::WrongSize;
        finding.found_size = size;
        return true;
    }
    return false;
}

// A look at every file the plan writes (of the first `entries`, the
// header's), in the archive's order: counted in `result`, those that differ
// by their kind or size added to its findings, those whose size holds and
// that have a CRC returned to be read. Fails only when cancelled.
Result<CrcChecks> look_at_files(const UnpackPlan& plan, std::size_t entries, const fs::path& install_dir,
                                const JobControl& control, InstallComparison& result) {
    CrcChecks checks;
    for (std::size_t i = 0; i < plan.entries.size() && i < entries; ++i) {
        const PlannedEntry& planned = plan.entries[i];
        if (planned.action != EntryAction::Write && planned.action != EntryAction::CreateEmpty) continue;
        TRY(control.check());
        ++result.files;
        result.bytes += planned.entry->size;
        FileFinding finding{i, planned.target(), FileState::Missing, planned.entry->size, std::nullopt, {}};
        const fs::path path = install_dir / finding.target;
        if (behind_a_link(install_dir, finding.target)) {
            finding.state = FileState::NotAFile;
            result.differing.push_back(std::move(finding));
            continue;
        }
        if (differs_at_a_look(path, finding)) {
            result.differing.push_back(std::move(finding));
            continue;
        }
        if (planned.action == EntryAction::CreateEmpty) continue;  // an empty file has nothing more to compare
        if (!planned.entry->crc) {
            ++result.without_crc;
            continue;
        }
        finding.state = FileState::Damaged;
        checks.files.push_back({checks.findings.size(), path, finding.expected_size, *planned.entry->crc, 0, 0});
        checks.findings.push_back(std::move(finding));
    }
    return checks;
}

// The files cut into pieces of at most PIECE_SIZE, which the pool reads
// apart; each file learns where its pieces are.
std::vector<Piece> split_into_pieces(std::vector<Pending>& files) {
    std::vector<Piece> pieces;
    for (std::size_t f = 0; f < files.size(); ++f) {
        files[f].first_piece = pieces.size();
        for (std::uint64_t at = 0; at < files[f].size; at += PIECE_SIZE) {
            pieces.push_back({f, at, std::min(PIECE_SIZE, files[f].size - at), 0, std::nullopt, false});
        }
        files[f].pieces = pieces.size() - files[f].first_piece;
    }
    return pieces;
}

// The threads asked for (0: one per logical processor), at most
// MAX_COMPARE_THREADS and no more than there are pieces, at least one.
unsigned crc_threads(unsigned asked, std::size_t pieces) {
    const unsigned threads = asked ? asked : platform::logical_processors();
    return static_cast<unsigned>(std::clamp<std::size_t>(
        threads, 1, std::min<std::size_t>(MAX_COMPARE_THREADS, std::max<std::size_t>(pieces, 1))));
}

// The files whose pieces did not read whole or whose joined CRC is not the
// header's, added to `differing` with their findings.
void add_damaged_files(CrcChecks& checks, const std::vector<Piece>& pieces, std::vector<FileFinding>& differing) {
    for (const Pending& file : checks.files) {
        FileFinding& finding = checks.findings[file.finding_if_bad];
        std::uint32_t crc = 0;
        bool bad = false;
        for (std::size_t p = file.first_piece; p < file.first_piece + file.pieces; ++p) {
            const Piece& piece = pieces[p];
            if (piece.error) {
                finding.state = FileState::Unreadable;
                finding.detail = piece.error->chain();
                bad = true;
                break;
            }
            if (piece.short_read) {
                bad = true;  // it shrank under us: its bytes are not the header's
                break;
            }
            crc = static_cast<std::uint32_t>(crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.length)));
        }
        if (bad || crc != file.crc) differing.push_back(std::move(finding));
    }
}

// The parts that hold the differing files' data, once each, in the
// archive's order.
std::vector<PackedPart> parts_of_findings(const sevenz::Header& header,
                                          std::span<const std::vector<sevenz::FolderSegment>> segments,
                                          const std::vector<FileFinding>& differing) {
    std::vector<PackedPart> parts;
    std::set<std::pair<std::uint32_t, std::size_t>> seen;
    for (const FileFinding& finding : differing) {
        const sevenz::Entry& entry = header.entries[finding.entry];
        if (!entry.has_data || entry.size == 0) continue;
        for (const PackedPart& part :
             parts_holding(header, segments, entry.folder, entry.offset, entry.offset + entry.size)) {
            if (seen.insert({part.folder, part.segment}).second) parts.push_back(part);
        }
    }
    std::ranges::sort(parts, {}, [](const PackedPart& p) { return std::pair(p.folder, p.segment); });
    return parts;
}

}  // namespace

std::uint64_t InstallComparison::packed_bytes() const {
    std::uint64_t sum = 0;
    for (const PackedPart& part : parts) sum += part.size;
    return sum;
}

std::vector<PackedPart> parts_holding(const sevenz::Header& header,
                                      std::span<const std::vector<sevenz::FolderSegment>> segments,
                                      std::uint32_t folder, std::uint64_t begin, std::uint64_t end) {
    std::vector<PackedPart> parts;
    if (folder >= header.folders.size()) return parts;
    auto whole_folder = [&] {
        return PackedPart{folder, 0, sevenz::folder_packed_offset(header, folder),
                          sevenz::folder_packed_size(header, folder)};
    };
    if (folder >= segments.size() || segments[folder].empty()) {
        parts.push_back(whole_folder());
        return parts;
    }
    const auto& list = segments[folder];
    // The first segment that ends after `begin`.
    auto it = std::ranges::upper_bound(list, begin, {}, &sevenz::FolderSegment::end);
    for (; it != list.end() && it->begin < end; ++it) {
        const std::size_t index = static_cast<std::size_t>(it - list.begin());
        if (!it->lzma2) {
            PackedPart part = whole_folder();
            part.segment = index;
            parts.push_back(part);
        } else {
            parts.push_back({folder, index, it->lzma2->packed_offset, it->lzma2->packed_size});
        }
    }
    return parts;
}

Result<InstallComparison> compare_install(const sevenz::Header& header,
                                          std::span<const std::vector<sevenz::FolderSegment>> segments,
                                          const fs::path& install_dir, const CompareOptions& options) {
    // The plan points into the listing: both live for the whole compare.
    const ArchiveListing listing = list_header(header);
    const UnpackPlan plan = plan_unpack(listing);
    InstallComparison result;
    CrcChecks checks = TRY(look_at_files(plan, header.entries.size(), install_dir, options.control, result));
    std::vector<Piece> pieces = split_into_pieces(checks.files);
    TRY(read_pieces(pieces, checks.files, crc_threads(options.threads, pieces.size()), options.control,
                    options.on_progress));
    add_damaged_files(checks, pieces, result.differing);
    std::ranges::sort(result.differing, {}, &FileFinding::entry);
    result.parts = parts_of_findings(header, segments, result.differing);
    return result;
}

}  // namespace launcher
