#include "record/part_fetch.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/log.h"
#include "sevenz/lzma2_scan.h"

namespace launcher {

namespace {

// A walk asks for at least this much at a time.
constexpr std::uint64_t MIN_WALK_FETCH = 64 * 1024;
// ... and for its guess of what is left to its target, this much more, and
// this share over: a guess that falls short costs a round trip, one that
// goes over costs bytes.
constexpr std::uint64_t WALK_SLACK = 64 * 1024;
constexpr long double WALK_MARGIN = 1.10L;
// A folder still not laid out after this many rounds is taken whole: a walk
// moves on by at least a fetch each round, so only a stream far from its
// guesses gets here.
constexpr int MAX_ROUNDS = 64;

// An LZMA2 chunk's sizes, from its first bytes (at least 6 when the stream
// has them). Nullopt for an end marker or a byte that is no control byte.
struct Chunk {
    std::uint64_t header = 0, data = 0, output = 0;
    bool resets = false;  // the dictionary, and for LZMA the state with new properties
};
std::optional<Chunk> chunk_at(std::span<const std::uint8_t> head) {
    if (head.empty()) return std::nullopt;
    const std::uint8_t control = head[0];
    if (control == 1 || control == 2) {
        if (head.size() < 3) return std::nullopt;
        const std::uint64_t size = (std::uint64_t{head[1]} << 8 | head[2]) + 1;
        return Chunk{3, size, size, control == 1};
    }
    if (control < 0x80) return std::nullopt;
    const unsigned reset = (control >> 5) & 3;
    const std::uint64_t header = reset >= 2 ? 6 : 5;
    if (head.size() < header) return std::nullopt;
    const std::uint64_t output = ((std::uint64_t{control} & 0x1F) << 16 | std::uint64_t{head[1]} << 8 | head[2]) + 1;
    const std::uint64_t data = (std::uint64_t{head[3]} << 8 | head[4]) + 1;
    return Chunk{header, data, output, reset == 3};
}

// A stored chunk with a reset, or an LZMA chunk that resets everything.
bool starts_segment(std::uint8_t control) { return control == 1 || control >= 0xE0; }

sevenz::FolderSegment as_segment(const sevenz::Lzma2Segment& s) {
    return {s.unpacked_offset, s.unpacked_offset + s.unpacked_size, s.lzma_bytes + 1, s};
}

// A needed stretch of a folder's packed stream, and the output it decodes to.
struct Fetch {
    std::uint64_t offset = 0, size = 0, begin = 0, end = 0;
};

// How far the walk through an unknown stretch got: where it began, the next
// chunk header, the output so far.
struct Walk {
    std::uint64_t start = 0, pos = 0, output = 0;
};

// Where the known pieces from `tail` on begin, counted back from `end`; `end`
// for the others and one past the last.
Result<std::vector<std::uint64_t>> starts_from_end(const std::vector<FolderPiece>& pieces, std::size_t tail,
                                                   std::uint64_t start, std::uint64_t end) {
    std::vector<std::uint64_t> back(pieces.size() + 1, end);
    for (std::size_t i = pieces.size(); i-- > tail;) {
        if (*pieces[i].packed_size > back[i + 1] - start) return fail("the known pieces do not fit the folder");
        back[i] = back[i + 1] - *pieces[i].packed_size;
    }
    return back;
}

// One folder's plan carried out over the rounds.
class FolderFetch {
public:
    FolderFetch(const sevenz::Header& header, const FolderUpdate& folder) : header_(&header), folder_(&folder) {}

    // Moves on as far as the held bytes allow, and appends what it needs
    // next to `wanted`; true once it needs nothing more. Pieces that do not
    // fit turn it to the folder whole; fails only with the cache's errors
    // and a needed folder that does not scan even whole.
    Result<bool> advance(const PartCache& cache, std::vector<ArchiveSpan>& wanted, bool last_chance);

    std::vector<sevenz::FolderSegment> take_segments() { return std::move(segments_); }

private:
    Result<bool> lay_out(const PartCache& cache, std::vector<ArchiveSpan>& wanted);
    Result<> prepare();
    // Walks the chunk headers of the held bytes until `target` bytes of
    // output (from the walk's start) and, short of `whole`, a chunk that
    // resets the dictionary; never past `limit`. False while it needs bytes.
    Result<bool> walk(const FolderPiece& piece, std::uint64_t target, std::uint64_t whole, std::uint64_t limit,
                      const PartCache& cache, std::vector<ArchiveSpan>& wanted);
    // The end of what a walk asks for next: its guess of the rest to its target.
    std::uint64_t walk_fetch_end(const FolderPiece& piece, std::uint64_t target, std::uint64_t limit) const;
    Result<std::vector<sevenz::FolderSegment>> scan(const PartCache& cache) const;
    Result<bool> whole(const PartCache& cache, std::vector<ArchiveSpan>& wanted);
    std::uint64_t packed_end() const { return folder_->packed_offset + folder_->packed_size; }

    const sevenz::Header* header_;
    const FolderUpdate* folder_;
    bool prepared_ = false;
    bool taken_whole_ = false;
    // The layout so far.
    std::uint64_t end_ = 0;  // where the chunks end: the end marker is not theirs
    std::optional<std::size_t> last_unknown_;
    std::size_t tail_ = 0;
    std::vector<std::uint64_t> back_;
    std::vector<bool> ahead_;  // anything needed from piece i up to the last unknown one
    std::size_t next_ = 0;     // the next piece to place, and where it starts
    std::uint64_t pos_ = 0;
    std::optional<Walk> walk_;
    bool laid_out_ = false;
    std::vector<Fetch> fetches_;
    std::vector<sevenz::Lzma2Segment> placed_;  // not fetched
    std::vector<sevenz::FolderSegment> segments_;
};

Result<bool> FolderFetch::advance(const PartCache& cache, std::vector<ArchiveSpan>& wanted, bool last_chance) {
    if (taken_whole_) return whole(cache, wanted);
    const std::uint64_t size = header_->folders[folder_->folder].unpack_size();
    if (!folder_->split) {
        if (folder_->needed() && !cache.holds(folder_->packed_offset, packed_end())) {
            wanted.emplace_back(folder_->packed_offset, packed_end());
            return false;
        }
        segments_ = {{0, size, folder_->packed_size + 1, std::nullopt}};
        return true;
    }
    std::vector<ArchiveSpan> mine;
    auto moved = last_chance ? Result<bool>(fail("the walk is still short of its end")) : lay_out(cache, mine);
    if (moved && *moved) {
        auto scanned = scan(cache);
        if (scanned) {
            segments_ = std::move(*scanned);
            return true;
        }
        moved = std::unexpected(std::move(scanned).error());
    }
    if (moved) {
        wanted.insert(wanted.end(), mine.begin(), mine.end());
        return false;
    }
    logging::install_log().info("folder {}: {:#}; taking the folder whole", folder_->folder + 1, moved.error());
    taken_whole_ = true;
    return whole(cache, wanted);
}

Result<bool> FolderFetch::whole(const PartCache& cache, std::vector<ArchiveSpan>& wanted) {
    const std::uint64_t size = header_->folders[folder_->folder].unpack_size();
    if (!folder_->needed()) {
        const sevenz::Lzma2Segment all{folder_->packed_offset, folder_->packed_size, 0, size, folder_->packed_size};
        segments_ = {as_segment(all)};
        return true;
    }
    if (!cache.holds(folder_->packed_offset, packed_end())) {
        wanted.emplace_back(folder_->packed_offset, packed_end());
        return false;
    }
    segments_ = TRY(sevenz::folder_segments(*header_, folder_->folder, cache.source()));
    return true;
}

Result<> FolderFetch::prepare() {
    const auto& pieces = folder_->pieces;
    const std::uint64_t start = folder_->packed_offset;
    if (folder_->packed_size == 0) return fail("the folder has no packed data");
    // 7-Zip ends an LZMA2 stream with an end marker (a 0 byte) that no
    // segment holds; a stream without one does not add up where it is
    // fetched, and is then taken whole.
    end_ = packed_end() - 1;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!pieces[i].packed_size) last_unknown_ = i;
    }
    tail_ = last_unknown_ ? *last_unknown_ + 1 : pieces.size();
    back_ = TRY(starts_from_end(pieces, tail_, start, end_));
    ahead_.assign(pieces.size() + 1, false);
    if (last_unknown_) {
        for (std::size_t i = *last_unknown_ + 1; i-- > 0;) ahead_[i] = pieces[i].needed || ahead_[i + 1];
    }
    pos_ = start;
    prepared_ = true;
    return {};
}

// The pieces laid out from the folder's start: the known ones in turn
// (those after the last unknown one from the end); an unknown one followed
// by needed pieces walked whole, as its end is where they start; else it
// and what follows up to the tail are one stretch, walked only as far as
// its needed bytes' block, the rest kept as one segment.
Result<bool> FolderFetch::lay_out(const PartCache& cache, std::vector<ArchiveSpan>& wanted) {
    if (!prepared_) TRY(prepare());
    const auto& pieces = folder_->pieces;
    while (!laid_out_ && next_ < pieces.size()) {
        const FolderPiece& p = pieces[next_];
        if (p.packed_size) {
            const std::uint64_t at = next_ >= tail_ && last_unknown_ ? back_[next_] : pos_;
            if (at < pos_ || *p.packed_size > end_ + 1 - at) return fail("the known pieces do not fit the folder");
            if (p.needed) {
                fetches_.push_back({at, *p.packed_size, p.begin, p.end});
                wanted.emplace_back(at, at + *p.packed_size);
            } else {
                placed_.push_back({at, *p.packed_size, p.begin, p.end - p.begin, std::min(p.cost, *p.packed_size)});
            }
            pos_ = at + *p.packed_size;
            ++next_;
            continue;
        }
        const std::size_t last = *last_unknown_;
        const std::uint64_t stop = back_[last + 1];
        if (ahead_[next_ + 1]) {
            if (!TRY(walk(p, p.end - p.begin, p.end - p.begin, stop, cache, wanted))) return false;
            fetches_.push_back({pos_, walk_->pos - pos_, p.begin, p.end});
            pos_ = walk_->pos;
            walk_.reset();
            ++next_;
            continue;
        }
        const std::uint64_t out_end = pieces[last].end;
        if (stop <= pos_) return fail("the unknown stretch has no room");
        if (!p.needed) {
            placed_.push_back({pos_, stop - pos_, p.begin, out_end - p.begin, stop - pos_});
        } else {
            // To the end of the block that holds the last needed byte: 7-Zip
            // resets the dictionary there.
            const std::uint64_t block = folder_->block;
            const std::uint64_t target =
                block == 0 ? out_end : std::min(out_end, (p.needed_end + block - 1) / block * block);
            if (target >= out_end) {
                fetches_.push_back({pos_, stop - pos_, p.begin, out_end});
                wanted.emplace_back(pos_, stop);
            } else {
                if (!TRY(walk(p, target - p.begin, out_end - p.begin, stop, cache, wanted))) return false;
                const Walk w = *walk_;
                walk_.reset();
                if (w.output == out_end - p.begin && w.pos != stop)
                    return fail(fmt::format("the unknown stretch ends at {}, not at {}", w.pos, stop));
                fetches_.push_back({pos_, w.pos - pos_, p.begin, p.begin + w.output});
                if (w.pos < stop) {
                    placed_.push_back({w.pos, stop - w.pos, p.begin + w.output, out_end - p.begin - w.output,
                                       stop - w.pos});
                }
            }
        }
        pos_ = stop;
        next_ = last + 1;
    }
    if (!laid_out_) {
        // The chunks end at the end marker; a stream of known pieces alone
        // may also have none.
        if (pos_ != end_ && pos_ != end_ + 1)
            return fail(fmt::format("the pieces end at {}, the folder at {}", pos_, end_));
        laid_out_ = true;
    }
    for (const Fetch& f : fetches_) {
        if (!cache.holds(f.offset, f.offset + f.size)) {
            wanted.emplace_back(f.offset, f.offset + f.size);
        }
    }
    return std::ranges::all_of(fetches_, [&](const Fetch& f) { return cache.holds(f.offset, f.offset + f.size); });
}

std::uint64_t FolderFetch::walk_fetch_end(const FolderPiece& piece, std::uint64_t target, std::uint64_t limit) const {
    const Walk& w = *walk_;
    const long double ratio =
        w.output > 0 ? static_cast<long double>(w.pos - w.start) / w.output
        : piece.end > piece.begin && piece.estimate > 0
            ? static_cast<long double>(piece.estimate) / (piece.end - piece.begin)
            : 1.0L;
    const std::uint64_t left = target > w.output ? target - w.output : 0;
    const auto guess = static_cast<std::uint64_t>(ratio * left * WALK_MARGIN) + WALK_SLACK;
    return std::min(limit, w.pos + std::max(MIN_WALK_FETCH, guess));
}

Result<bool> FolderFetch::walk(const FolderPiece& piece, std::uint64_t target, std::uint64_t whole,
                               std::uint64_t limit, const PartCache& cache, std::vector<ArchiveSpan>& wanted) {
    if (!walk_) walk_ = Walk{pos_, pos_, 0};
    Walk& w = *walk_;
    // What the walk needs next: from its start (the cache fetches only what
    // it lacks), so that the data between the chunk headers comes too.
    auto need_more = [&] {
        wanted.emplace_back(w.start, walk_fetch_end(piece, target, limit));
        return false;
    };
    const sevenz::ByteSource& source = cache.source();
    std::array<std::uint8_t, 6> head{};
    for (;;) {
        if (w.output == whole) return true;
        if (w.pos >= limit) return fail(fmt::format("the LZMA2 stream ends at {} before its size", w.pos));
        const std::uint64_t header_end = std::min(limit, w.pos + head.size());
        if (!cache.holds(w.pos, header_end)) return need_more();
        const std::size_t got = TRY(source.read_at(w.pos, std::span(head).first(header_end - w.pos)));
        // Past the target, the walk ends at the first chunk that starts a
        // segment of its own.
        if (w.output >= target && got > 0 && starts_segment(head[0])) return true;
        auto chunk = chunk_at(std::span(head).first(got));
        if (!chunk) return fail(fmt::format("no LZMA2 chunk header at {}", w.pos));
        if (w.pos == w.start && !chunk->resets) return fail(fmt::format("no dictionary reset at {}", w.pos));
        if (chunk->output > whole - w.output || chunk->header + chunk->data > limit - w.pos)
            return fail(fmt::format("an LZMA2 chunk at {} runs past the stretch", w.pos));
        w.pos += chunk->header + chunk->data;
        w.output += chunk->output;
    }
}

// The segments of the fetched pieces, from their chunk headers (every
// piece's chunks must add up to exactly its size), and the placed ones,
// whose first byte is checked where it is held.
Result<std::vector<sevenz::FolderSegment>> FolderFetch::scan(const PartCache& cache) const {
    std::vector<sevenz::Lzma2Segment> segments;
    for (const Fetch& f : fetches_) {
        auto scanned = TRY(sevenz::scan_lzma2(cache.source(), f.offset, f.size, f.end - f.begin));
        std::uint64_t packed = 0;
        for (sevenz::Lzma2Segment& s : scanned) {
            packed += s.packed_size;
            s.unpacked_offset += f.begin;
            segments.push_back(s);
        }
        if (packed != f.size)
            return fail(fmt::format("the piece at {} holds {} packed bytes, not {}", f.offset, packed, f.size));
    }
    for (const sevenz::Lzma2Segment& s : placed_) {
        std::array<std::uint8_t, 1> first{};
        if (!cache.holds(s.packed_offset, s.packed_offset + 1)) continue;
        if (TRY(cache.source().read_at(s.packed_offset, first)) != 1 || !starts_segment(first[0]))
            return fail(fmt::format("no dictionary reset at {}", s.packed_offset));
    }
    segments.insert(segments.end(), placed_.begin(), placed_.end());
    std::ranges::sort(segments, {}, &sevenz::Lzma2Segment::unpacked_offset);
    std::vector<sevenz::FolderSegment> out;
    for (const sevenz::Lzma2Segment& s : segments) out.push_back(as_segment(s));
    return out;
}

}  // namespace

Result<std::vector<std::vector<sevenz::FolderSegment>>> fetch_plan(const sevenz::Header& header,
                                                                   const UpdatePlan& plan, PartCache& cache) {
    std::vector<FolderFetch> folders;
    folders.reserve(plan.folders.size());
    for (const FolderUpdate& folder : plan.folders) folders.emplace_back(header, folder);
    std::vector<bool> done(folders.size(), false);
    for (int round = 0;; ++round) {
        std::vector<ArchiveSpan> wanted;
        bool all_done = true;
        for (std::size_t f = 0; f < folders.size(); ++f) {
            if (done[f]) continue;
            done[f] = TRY(folders[f].advance(cache, wanted, round >= MAX_ROUNDS));
            all_done = all_done && done[f];
        }
        if (all_done) break;
        logging::install_log().debug("fetch round {}: {} stretches wanted", round + 1, wanted.size());
        TRY(cache.fetch_all(wanted));
    }
    std::vector<std::vector<sevenz::FolderSegment>> segments;
    for (FolderFetch& folder : folders) segments.push_back(folder.take_segments());
    return segments;
}

}  // namespace launcher
