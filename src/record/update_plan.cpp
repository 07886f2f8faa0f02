#include "record/update_plan.h"

#include "record/dropped_files.h"

#include "base/byte_ranges.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "net/archive_probe.h"
#include "unpack/entry_name.h"
#include "unpack/reader_7z.h"
#include "unpack/unpack_plan.h"
#include "sevenz/decode.h"

namespace launcher {

namespace {

bool same_coders(const sevenz::Folder& a, const sevenz::Folder& b) {
    if (a.coders.size() != b.coders.size()) return false;
    for (std::size_t c = 0; c < a.coders.size(); ++c) {
        if (a.coders[c].method != b.coders[c].method || a.coders[c].properties != b.coders[c].properties) return false;
    }
    return true;
}

// A file's data in a folder's output.
struct Placed {
    std::uint64_t offset = 0, size = 0;
    std::uint32_t crc = 0;
};

// Per folder, its files with data and a CRC, by offset; a file without a CRC
// is kept with no CRC so that no stretch holding it counts as known.
struct FolderFiles {
    std::vector<Placed> files;  // by offset
    std::vector<bool> with_crc;
};

std::vector<FolderFiles> files_by_folder(const sevenz::Header& header) {
    std::vector<FolderFiles> folders(header.folders.size());
    for (const sevenz::Entry& e : header.entries) {
        if (!e.has_data || e.size == 0 || e.folder >= folders.size()) continue;
        folders[e.folder].files.push_back({e.offset, e.size, e.crc.value_or(0)});
        folders[e.folder].with_crc.push_back(e.crc.has_value());
    }
    for (FolderFiles& f : folders) {
        std::vector<std::size_t> order(f.files.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::ranges::stable_sort(order, {}, [&](std::size_t i) { return f.files[i].offset; });
        FolderFiles sorted;
        for (std::size_t i : order) {
            sorted.files.push_back(f.files[i]);
            sorted.with_crc.push_back(f.with_crc[i]);
        }
        f = std::move(sorted);
    }
    return folders;
}

// The first file that ends after `begin`.
std::size_t first_after(const FolderFiles& f, std::uint64_t begin) {
    auto it = std::ranges::partition_point(f.files, [&](const Placed& p) { return p.offset + p.size <= begin; });
    return static_cast<std::size_t>(it - f.files.begin());
}

// Whether bytes [begin, end) of the two folders' outputs are the same files
// at the same offsets (and so the same bytes, by their CRCs). The files of a
// folder cover its output without gaps, so equal files mean equal bytes.
bool same_stretch(const FolderFiles& fresh, const FolderFiles& old, std::uint64_t begin, std::uint64_t end) {
    std::size_t a = first_after(fresh, begin), b = first_after(old, begin);
    bool any = false;
    for (; a < fresh.files.size() && fresh.files[a].offset < end; ++a, ++b) {
        if (b >= old.files.size() || !fresh.with_crc[a] || !old.with_crc[b]) return false;
        const Placed& x = fresh.files[a];
        const Placed& y = old.files[b];
        if (x.offset != y.offset || x.size != y.size || x.crc != y.crc) return false;
        any = true;
    }
    // The old folder holds nothing else there.
    if (b < old.files.size() && old.files[b].offset < end) return false;
    return any;
}

std::string target_key(const PlannedEntry& p) {
    const std::u8string name = p.target().generic_u8string();
    return fold_case_as_windows(std::string(reinterpret_cast<const char*>(name.data()), name.size()));
}

// The record's segment that may stand for [begin, ...) of the new folder.
struct Candidate {
    std::uint64_t end = 0, packed_size = 0, cost = 0;
};

// What a plan holds the new header against: the install's record (may be
// null), whether it is of this very archive, and both headers' files by folder.
struct Baseline {
    const InstallRecord* record = nullptr;
    bool same_archive = false;
    std::vector<FolderFiles> fresh, old;
};

// The output size of the blocks of a folder 7-Zip packed on many threads: what
// the record's segments of it have in common (every one but the last a
// multiple of it: a block that starts with stored data starts no segment of
// its own), else what 7-Zip takes for the dictionary (a block size set by
// hand is in no header).
std::uint64_t block_grid(const sevenz::Folder& folder, const std::vector<sevenz::FolderSegment>* segments) {
    constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
    if (segments && segments->size() >= 2) {
        std::uint64_t grid = 0;
        bool lzma2 = true;
        for (auto s = segments->begin(); s + 1 != segments->end(); ++s) {
            grid = std::gcd(grid, s->end - s->begin);
            lzma2 = lzma2 && s->lzma2.has_value();
        }
        if (lzma2 && grid >= MIB && grid % MIB == 0) return grid;
    }
    return lzma2_block_size(sevenz::lzma2_dictionary(folder.coders[0].properties[0]));
}

// The record's segments that may stand for a piece of the new folder `f`,
// by their start; `block` becomes the folder's block grid.
std::map<std::uint64_t, Candidate> known_segments(const sevenz::Folder& folder, std::uint32_t f,
                                                  const Baseline& base, std::uint64_t& block) {
    std::map<std::uint64_t, Candidate> known;
    block = block_grid(folder, nullptr);
    if (!base.record) return known;
    const InstallRecord& record = *base.record;
    const std::uint64_t size = folder.unpack_size();
    bool grid_found = false;
    for (std::uint32_t g = 0; g < record.header.folders.size() && g < record.segments.size(); ++g) {
        const sevenz::Folder& was = record.header.folders[g];
        if (!same_coders(folder, was)) continue;
        if (base.same_archive && g != f) continue;
        // Folders packed alike share a grid; the first that shows one sets it.
        const std::uint64_t grid = block_grid(was, &record.segments[g]);
        if (!grid_found && record.segments[g].size() >= 2) {
            block = grid;
            grid_found = true;
        }
        for (const sevenz::FolderSegment& s : record.segments[g]) {
            if (!s.lzma2 || s.end > size || s.begin >= s.end || known.contains(s.begin)) continue;
            // Only the same archive keeps segments off the block grid
            // (packed on few threads, or hand-made); in another one a
            // block has these bytes only where it starts and ends alike.
            const bool on_grid =
                s.begin % grid == 0 && (s.end - s.begin == grid || (s.end == size && s.end == was.unpack_size()));
            if (!base.same_archive && !on_grid) continue;
            if (!base.same_archive && !same_stretch(base.fresh[f], base.old[g], s.begin, s.end)) continue;
            known.emplace(s.begin, Candidate{s.end, s.lzma2->packed_size, s.lzma2->lzma_bytes});
        }
    }
    return known;
}

// A folder's output of `size` bytes as a row of pieces: a known one wherever
// one starts, else an unknown stretch up to the next known one.
std::vector<FolderPiece> row_of_pieces(const std::map<std::uint64_t, Candidate>& known, std::uint64_t size) {
    std::vector<FolderPiece> pieces;
    std::uint64_t at = 0;
    while (at < size) {
        if (auto it = known.find(at); it != known.end()) {
            const Candidate& c = it->second;
            pieces.push_back({at, c.end, c.packed_size, c.cost, c.packed_size, false, {}});
            at = c.end;
            continue;
        }
        auto next = known.upper_bound(at);
        const std::uint64_t end = next == known.end() ? size : next->first;
        if (!pieces.empty() && !pieces.back().packed_size) {
            pieces.back().end = end;
        } else {
            pieces.push_back({at, end, std::nullopt, 0, 0, false, {}});
        }
        at = end;
    }
    return pieces;
}

// Where the files of the new folder `f` lay in the record's archive: each
// one the record holds under the same name, as far as both are long.
std::vector<FolderUpdate::OldPlace> old_places_of(const sevenz::Header& header, std::uint32_t f,
                                                  const Baseline& base) {
    std::vector<FolderUpdate::OldPlace> places;
    if (!base.record) return places;
    const sevenz::Header& was = base.record->header;
    std::unordered_map<std::string, const sevenz::Entry*> old_by_name;
    for (const sevenz::Entry& e : was.entries) {
        if (e.has_data && e.size > 0 && e.folder < was.folders.size()) old_by_name.emplace(fold_case_as_windows(e.name), &e);
    }
    for (const sevenz::Entry& e : header.entries) {
        if (!e.has_data || e.size == 0 || e.folder != f) continue;
        auto it = old_by_name.find(fold_case_as_windows(e.name));
        if (it == old_by_name.end()) continue;
        const sevenz::Entry& old = *it->second;
        places.push_back({e.offset, e.offset + std::min(e.size, old.size), old.folder, old.offset});
    }
    std::ranges::sort(places, {}, &FolderUpdate::OldPlace::begin);
    return places;
}

// The packed bytes `old` spends on output [begin, end), by its segments'
// share of it.
long double old_packed_over(const std::vector<sevenz::FolderSegment>& old, std::uint64_t begin, std::uint64_t end) {
    long double packed = 0;
    for (const sevenz::FolderSegment& s : old) {
        if (!s.lzma2 || s.end <= s.begin) continue;
        const std::uint64_t from = std::max(begin, s.begin), to = std::min(end, s.end);
        if (from >= to) continue;
        packed += static_cast<long double>(s.lzma2->packed_size) * (to - from) / (s.end - s.begin);
    }
    return packed;
}

// The old archive's packed bytes per byte of output, over its LZMA2 segments.
long double old_mean_rate(const std::vector<std::vector<sevenz::FolderSegment>>& segments) {
    long double packed = 0, output = 0;
    for (const auto& folder : segments) {
        for (const sevenz::FolderSegment& s : folder) {
            if (!s.lzma2) continue;
            packed += s.lzma2->packed_size;
            output += s.end - s.begin;
        }
    }
    return output > 0 ? packed / output : 1.0L;
}

// What output [begin, end) of `folder` likely packs to, by the old archive
// (see guess_packed); its size when there is no old archive to go by.
long double likely_packed(const FolderUpdate& folder, std::uint64_t begin, std::uint64_t end) {
    if (end <= begin) return 0;
    if (!folder.old_segments) return static_cast<long double>(end - begin);
    long double packed = 0;
    std::uint64_t placed = 0;
    for (const FolderUpdate::OldPlace& p : folder.old_places) {
        if (p.begin >= end) break;
        const std::uint64_t from = std::max(begin, p.begin), to = std::min(end, p.end);
        if (from >= to || p.folder >= folder.old_segments->size()) continue;
        packed += old_packed_over((*folder.old_segments)[p.folder], p.old_begin + (from - p.begin),
                                  p.old_begin + (to - p.begin));
        placed += to - from;
    }
    return packed + static_cast<long double>(end - begin - placed) * old_mean_rate(*folder.old_segments);
}

// The unknown stretches share what the known ones leave of the folder's
// packed size, by what their output likely packs to (likely_packed).
void estimate_unknown_pieces(FolderUpdate& update) {
    std::uint64_t known_packed = 0;
    long double weights = 0;
    for (const FolderPiece& p : update.pieces) {
        if (p.packed_size) known_packed += *p.packed_size;
        else weights += likely_packed(update, p.begin, p.end);
    }
    const std::uint64_t left = update.packed_size > known_packed ? update.packed_size - known_packed : 0;
    std::uint64_t shared = 0;
    FolderPiece* last = nullptr;
    for (FolderPiece& p : update.pieces) {
        if (p.packed_size || weights <= 0) continue;
        p.estimate = static_cast<std::uint64_t>(static_cast<long double>(left) * likely_packed(update, p.begin, p.end) /
                                                weights);
        shared += p.estimate;
        last = &p;
    }
    // What rounding left goes to the last one, so that they add up.
    if (last && shared <= left) last->estimate += left - shared;
}

// Folder `f` of the new header as pieces: one for a folder that decodes
// whole, the row of known and unknown ones for a lone LZMA2 stream.
FolderUpdate plan_folder(const sevenz::Header& header, std::uint32_t f, const Baseline& base) {
    const sevenz::Folder& folder = header.folders[f];
    FolderUpdate update;
    update.folder = f;
    update.packed_size = sevenz::folder_packed_size(header, f);
    update.packed_offset = sevenz::folder_packed_offset(header, f);
    const std::uint64_t size = folder.unpack_size();
    update.split = sevenz::lzma2_alone(folder) && size > 0;
    if (!update.split) {
        update.pieces.push_back({0, size, update.packed_size, update.packed_size, update.packed_size, false, {}});
        return update;
    }
    update.pieces = row_of_pieces(known_segments(folder, f, base, update.block), size);
    if (base.record) {
        update.old_places = old_places_of(header, f, base);
        update.old_segments = &base.record->segments;
    }
    estimate_unknown_pieces(update);
    return update;
}

// Marks the pieces that hold data of the files to be written.
void mark_needed(UpdatePlan& plan, const sevenz::Header& header, const std::vector<bool>& needed) {
    for (std::size_t i = 0; i < header.entries.size() && i < needed.size(); ++i) {
        const sevenz::Entry& e = header.entries[i];
        if (!needed[i] || !e.has_data || e.size == 0 || e.folder >= plan.folders.size()) continue;
        for (FolderPiece& p : plan.folders[e.folder].pieces) {
            if (p.begin < e.offset + e.size && e.offset < p.end) {
                p.needed = true;
                p.needed_spans.emplace_back(std::max(p.begin, e.offset), std::min(p.end, e.offset + e.size));
            }
        }
    }
}

}  // namespace

std::uint64_t guess_packed(const FolderUpdate& folder, const FolderPiece& piece, std::uint64_t begin,
                           std::uint64_t end) {
    if (end <= begin || piece.end <= piece.begin) return 0;
    const long double whole = likely_packed(folder, piece.begin, piece.end);
    if (whole <= 0) return 0;
    return static_cast<std::uint64_t>(static_cast<long double>(piece.estimate) * likely_packed(folder, begin, end) / whole);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> needed_blocks(const FolderUpdate& folder,
                                                                   const FolderPiece& piece, std::uint64_t out_end) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
    const std::uint64_t grid = folder.block;
    for (auto [b, e] : piece.needed_spans) {
        std::uint64_t from = grid == 0 ? piece.begin : std::max(piece.begin, b / grid * grid);
        std::uint64_t to = grid == 0 ? out_end : std::min(out_end, (e + grid - 1) / grid * grid);
        if (!blocks.empty() && from <= blocks.back().second) {
            blocks.back().second = std::max(blocks.back().second, to);
        } else {
            blocks.emplace_back(from, to);
        }
    }
    return blocks;
}

bool FolderUpdate::needed() const {
    return std::ranges::any_of(pieces, &FolderPiece::needed);
}

UpdatePlan plan_update(const sevenz::Header& header, const std::vector<bool>& needed, const InstallRecord* record,
                       bool same_archive) {
    Baseline base{record, same_archive, files_by_folder(header), {}};
    if (record) base.old = files_by_folder(record->header);
    UpdatePlan plan;
    for (std::uint32_t f = 0; f < header.folders.size(); ++f) plan.folders.push_back(plan_folder(header, f, base));
    mark_needed(plan, header, needed);
    for (FolderUpdate& folder : plan.folders) {
        for (FolderPiece& p : folder.pieces) {
            ByteRanges spans;
            for (auto [b, e] : p.needed_spans) spans.add(b, e);
            p.needed_spans.assign(spans.ranges().begin(), spans.ranges().end());
        }
    }
    return plan;
}

std::uint64_t planned_download(const UpdatePlan& plan) {
    // As the fetch lays the pieces out (part_fetch.h), with the guessed
    // sizes of the unknown ones.
    std::uint64_t sum = 0;
    for (const FolderUpdate& folder : plan.folders) {
        const auto& pieces = folder.pieces;
        std::optional<std::size_t> last_unknown;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (!pieces[i].packed_size) last_unknown = i;
        }
        // Whether anything from piece i up to the last unknown one is needed.
        std::vector<bool> ahead(pieces.size() + 1, false);
        if (last_unknown) {
            for (std::size_t i = *last_unknown + 1; i-- > 0;) ahead[i] = pieces[i].needed || ahead[i + 1];
        }
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const FolderPiece& p = pieces[i];
            if (p.packed_size) {
                if (p.needed) sum += p.estimate;
                continue;
            }
            if (ahead[i + 1]) {
                sum += p.estimate;  // walked whole
                continue;
            }
            // It and the rest up to the last unknown one: one stretch, of
            // which only piece i may be needed.
            if (p.needed) {
                for (auto [b, e] : needed_blocks(folder, p, pieces[*last_unknown].end))
                    sum += guess_packed(folder, p, b, std::min(e, p.end));
            }
            i = *last_unknown;
        }
    }
    return sum;
}

std::vector<EntryChange> entry_changes_since(const sevenz::Header& header, const InstallRecord& record) {
    // What the record's install holds, by the folded target.
    struct Held {
        std::uint64_t size = 0;
        std::optional<std::uint32_t> crc;
    };
    const ArchiveListing was_listing = list_header(record.header);
    const UnpackPlan was = plan_unpack(was_listing);
    std::unordered_map<std::string, Held> held;
    for (const PlannedEntry& p : was.entries) {
        if (p.action != EntryAction::Write && p.action != EntryAction::CreateEmpty) continue;
        held[target_key(p)] = {p.entry->size, p.entry->crc};
    }
    const ArchiveListing listing = list_header(header);
    const UnpackPlan plan = plan_unpack(listing);
    std::vector<EntryChange> changed(header.entries.size(), EntryChange::None);
    for (std::size_t i = 0; i < plan.entries.size() && i < changed.size(); ++i) {
        const PlannedEntry& p = plan.entries[i];
        if (p.action != EntryAction::Write && p.action != EntryAction::CreateEmpty) continue;
        auto it = held.find(target_key(p));
        if (it == held.end()) changed[i] = EntryChange::Added;
        else if (it->second.size != p.entry->size || it->second.crc != p.entry->crc || (p.entry->size > 0 && !p.entry->crc))
            changed[i] = EntryChange::Changed;
    }
    return changed;
}

std::vector<bool> entries_changed_since(const sevenz::Header& header, const InstallRecord& record) {
    std::vector<bool> changed;
    for (EntryChange c : entry_changes_since(header, record)) changed.push_back(c != EntryChange::None);
    return changed;
}

bool same_archive(const sevenz::HeaderBytes& bytes, const InstallRecord& record) {
    const sevenz::HeaderBytes& was = record.header_bytes;
    if (bytes.archive_size != was.archive_size || bytes.spans.size() != was.spans.size()) return false;
    for (std::size_t i = 0; i < bytes.spans.size(); ++i) {
        if (bytes.spans[i].offset != was.spans[i].offset || bytes.spans[i].bytes != was.spans[i].bytes) return false;
    }
    return true;
}

Result<std::variant<ArchiveProbe, std::string>> probe_archive(const std::string& url, const HttpsOptions& options,
                                                              const JobControl& control) {
    // A whole body (a server without ranges) is cut off at its head.
    ProbeSink probe(url);
    auto probed = fetch(probe_request(url, options), probe, control);
    TRY(control.check());
    // A refusal of the probe's own is an answer; no head is none.
    if (!probe.head()) return std::unexpected(std::move(probed).error());
    switch (probe.answer()) {
        case ProbeAnswer::NotARange: return std::string("the server does not serve byte ranges");
        case ProbeAnswer::NoVersion: return std::string("the server names no version of the archive");
        case ProbeAnswer::OtherRange: return std::string("the server does not serve the range asked for");
        case ProbeAnswer::Range: break;
    }
    if (!probed) return fmt::format("{:#}", probed.error());
    if (!probe.complete()) return std::string("the server sent no start of the archive");
    return ArchiveProbe{*probe.archive(), probe.take_start(), probe.validator()};
}

Result<UpdateEstimate> estimate_update(const InstallRecord& record, const RemoteSource& remote,
                                       const JobControl& control) {
    TRY(control.check());
    auto [header, bytes] = TRY(sevenz::capture_header(remote));
    TRY(control.check());
    const std::vector<bool> changed = entries_changed_since(header, record);
    const UpdatePlan plan = plan_update(header, changed, &record, same_archive(bytes, record));
    const DroppedFiles dropped = dropped_files(header, record);
    return UpdateEstimate{planned_download(plan), std::ranges::any_of(changed, std::identity{}) ||
                                                      !dropped.files.empty() || !dropped.folders.empty()};
}

Result<std::uint64_t> update_download_size(const InstallRecord& record, const RemoteSource& remote,
                                           const JobControl& control) {
    return TRY(estimate_update(record, remote, control)).download;
}

}  // namespace launcher
