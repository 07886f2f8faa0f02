#include "record/part_fetch.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <variant>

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

// A seek looks this far either side of its guess at first (or a fiftieth of
// the way from the last known place, within a third of a block), four times
// as far each time it finds nothing, twice, then gives up and walks.
constexpr std::uint64_t SEEK_WINDOW = 64 * 1024;
constexpr int SEEK_WIDENINGS = 2;
// Places that look like the block's start tried at most, nearest first.
constexpr std::size_t MAX_CANDIDATES = 8;
// Past the window, the bytes a candidate's chunk chain is followed into.
constexpr std::uint64_t CHAIN_BYTES = 2 * 64 * 1024 + 16;

// The chunk whose header starts `head`; nullopt for an end marker or bytes
// that are no chunk header.
std::optional<sevenz::Lzma2Chunk> chunk_at(std::span<const std::uint8_t> head) {
    auto parsed = sevenz::parse_lzma2_chunk(head);
    if (auto* chunk = std::get_if<sevenz::Lzma2Chunk>(&parsed)) return *chunk;
    return std::nullopt;
}

// A stored chunk with a reset, or an LZMA chunk that resets everything.
bool starts_segment(std::uint8_t control) { return control == 1 || control >= 0xE0; }

// Whether the bytes from `at` look like the start of a block 7-Zip packed on
// its own: an LZMA chunk that resets everything with the folder's
// properties, then a chain of chunk headers that goes on to the end of
// `bytes` (at least CHAIN_BYTES past the window) without a break, each one
// going on with the same dictionary (as every chunk of a block does) or
// starting the next block. (A block that starts with stored data is walked
// to.) The chunk that goes on with a dictionary has one of a quarter of the
// byte values, so a chain in other data breaks within a few chunks.
bool segment_starts_at(std::span<const std::uint8_t> bytes, std::size_t at, std::uint8_t props) {
    auto starts_block = [&](std::size_t q) {
        return bytes[q] >= 0xE0 && q + 5 < bytes.size() && bytes[q + 5] == props;
    };
    if (!starts_block(at)) return false;
    std::size_t q = at;
    for (bool first = true;; first = false) {
        if (q + 6 > bytes.size()) return !first;
        const std::uint8_t control = bytes[q];
        const bool goes_on = control == 2 || (control >= 0x80 && control < 0xC0) ||
                             (control >= 0xC0 && control < 0xE0 && bytes[q + 5] == props);
        if (!first && !goes_on && !starts_block(q) && control != 1) return false;
        auto chunk = chunk_at(bytes.subspan(q, 6));
        if (!chunk) return false;
        q += chunk->header_size + chunk->data_size;
    }
}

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
    std::uint64_t out = 0;  // where its output begins in the folder's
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
    Result<bool> walk(const FolderPiece& piece, std::uint64_t start, std::uint64_t out, std::uint64_t target,
                      std::uint64_t whole, std::uint64_t limit, const PartCache& cache,
                      std::vector<ArchiveSpan>& wanted);
    // The needed unknown `piece` and what follows it up to the tail, one
    // stretch from pos_ to `stop` (output to `out_end`): its needed blocks
    // found and walked, the rest kept as segments. False while it needs bytes.
    Result<bool> lay_out_stretch(const FolderPiece& piece, std::uint64_t stop, std::uint64_t out_end,
                                 const PartCache& cache, std::vector<ArchiveSpan>& wanted);
    // Looks for the dictionary reset where output `out` begins, near where
    // the old folder's packing puts it: the places that look like one, into
    // the stretch's candidates; false while it needs bytes.
    Result<bool> seek(const FolderPiece& piece, std::uint64_t out, std::uint64_t stop, const PartCache& cache,
                      std::vector<ArchiveSpan>& wanted);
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
    // How far the needed stretch got: its needed blocks, the next one, and
    // where the stretch is known up to (packed, output).
    struct Stretch {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> blocks;
        std::size_t next = 0;
        std::uint64_t pos = 0, out = 0;
        std::vector<std::uint64_t> candidates;  // for the next block's start, nearest the guess first
        std::size_t tried = 0;
        bool walk_through = false;           // no reset found: walked from pos
        std::uint64_t window = 0;            // the seek's half width
        int widenings = 0;
    };
    std::optional<Stretch> stretch_;
    // The LZMA properties byte of the folder's resets, once a walk met one
    // (7-Zip's own until then).
    std::uint8_t props_ = 0x5D;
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
            if (!TRY(walk(p, pos_, p.begin, p.end - p.begin, p.end - p.begin, stop, cache, wanted))) return false;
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
        } else if (!TRY(lay_out_stretch(p, stop, out_end, cache, wanted))) {
            return false;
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
    const std::uint64_t left = target > w.output ? target - w.output : 0;
    // By how the old folder packed the rest (data of one kind packs alike
    // throughout), else by the rate so far.
    std::uint64_t rest = 0;
    if (folder_->old_segments) {
        rest = guess_packed(*folder_, piece, w.out + w.output, w.out + w.output + left);
    } else {
        const long double ratio =
            w.output > 0 ? static_cast<long double>(w.pos - w.start) / w.output
            : piece.end > piece.begin && piece.estimate > 0
                ? static_cast<long double>(piece.estimate) / (piece.end - piece.begin)
                : 1.0L;
        rest = static_cast<std::uint64_t>(ratio * left);
    }
    const auto guess = static_cast<std::uint64_t>(rest * WALK_MARGIN) + WALK_SLACK;
    return std::min(limit, w.pos + std::max(MIN_WALK_FETCH, guess));
}

Result<bool> FolderFetch::walk(const FolderPiece& piece, std::uint64_t start, std::uint64_t out,
                               std::uint64_t target, std::uint64_t whole, std::uint64_t limit, const PartCache& cache,
                               std::vector<ArchiveSpan>& wanted) {
    if (!walk_) walk_ = Walk{start, start, 0, out};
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
        if (w.pos == w.start && !chunk->dictionary_reset) return fail(fmt::format("no dictionary reset at {}", w.pos));
        if (w.pos == w.start && chunk->dictionary_reset && chunk->new_properties) props_ = chunk->properties;
        if (chunk->output > whole - w.output || chunk->header_size + chunk->data_size > limit - w.pos)
            return fail(fmt::format("an LZMA2 chunk at {} runs past the stretch", w.pos));
        w.pos += chunk->header_size + chunk->data_size;
        w.output += chunk->output;
    }
}

Result<bool> FolderFetch::lay_out_stretch(const FolderPiece& piece, std::uint64_t stop, std::uint64_t out_end,
                                          const PartCache& cache, std::vector<ArchiveSpan>& wanted) {
    if (!stretch_) {
        stretch_ = Stretch{needed_blocks(*folder_, piece, out_end), 0, pos_, piece.begin, {}};
        // Every needed block where the old packing puts it, asked for at
        // once: the seeks and walks below then mostly find their bytes held.
        for (auto [from, to] : stretch_->blocks) {
            const std::uint64_t packed = guess_packed(*folder_, piece, from, to);
            const std::uint64_t at = pos_ + guess_packed(*folder_, piece, piece.begin, from);
            const std::uint64_t margin = std::max(SEEK_WINDOW, packed / 20) + WALK_SLACK;
            const std::uint64_t first = from == piece.begin ? pos_ : std::max(pos_, at > margin ? at - margin : 0);
            wanted.emplace_back(first, std::min(stop, at + packed + margin));
        }
    }
    Stretch& st = *stretch_;
    while (st.next < st.blocks.size()) {
        auto [from, to] = st.blocks[st.next];
        from = std::max(from, st.out);
        if (to <= from) {
            ++st.next;
            continue;
        }
        // Where the block starts: known when it follows what is laid out;
        // else looked for near where the old packing puts it, each place
        // that looks like it tried in turn, or walked to.
        std::uint64_t start = st.pos;
        if (from > st.out && !st.walk_through) {
            if (st.tried == st.candidates.size()) {
                if (st.tried >= MAX_CANDIDATES || st.widenings > SEEK_WIDENINGS) {
                    st.walk_through = true;
                } else {
                    if (!TRY(seek(piece, from, stop, cache, wanted))) return false;
                    if (st.tried == st.candidates.size()) st.walk_through = true;
                }
            }
            if (!st.walk_through) start = st.candidates[st.tried];
        }
        const std::uint64_t begin = st.walk_through ? st.out : from;
        auto walked = walk(piece, start, begin, to - begin, out_end - begin, stop, cache, wanted);
        if (walked && !*walked) return false;
        const Walk w = walk_.value_or(Walk{});
        walk_.reset();
        // A place that looks like a reset is the block's start when its
        // chunks add up to the blocks asked for and end at a reset or the
        // stretch's end.
        const bool fits = walked && (begin + w.output < out_end || w.pos == stop);
        if (!fits) {
            if (start == st.pos) {
                if (!walked) return std::unexpected(std::move(walked).error());
                return fail(fmt::format("the unknown stretch ends at {}, not at {}", w.pos, stop));
            }
            logging::install_log().debug("folder {}: no block at {}", folder_->folder + 1, start);
            ++st.tried;
            continue;
        }
        if (start > st.pos) placed_.push_back({st.pos, start - st.pos, st.out, begin - st.out, start - st.pos});
        fetches_.push_back({start, w.pos - start, begin, begin + w.output});
        st.pos = w.pos;
        st.out = begin + w.output;
        st.candidates.clear();
        st.tried = 0;
        st.walk_through = false;
        st.window = 0;
        st.widenings = 0;
        ++st.next;
    }
    if (st.out < out_end) {
        placed_.push_back({st.pos, stop - st.pos, st.out, out_end - st.out, stop - st.pos});
    } else if (st.pos != stop) {
        return fail(fmt::format("the unknown stretch ends at {}, not at {}", st.pos, stop));
    }
    stretch_.reset();
    return true;
}

Result<bool> FolderFetch::seek(const FolderPiece& piece, std::uint64_t out, std::uint64_t stop, const PartCache& cache,
                               std::vector<ArchiveSpan>& wanted) {
    Stretch& st = *stretch_;
    const std::uint64_t guess = std::min(stop, st.pos + guess_packed(*folder_, piece, st.out, out));
    if (st.window == 0) {
        // Narrower than a third of a block, so that a window holds at most
        // one block's start when the guess is that close.
        const std::uint64_t block_packed =
            folder_->block > 0 ? guess_packed(*folder_, piece, out, std::min(piece.end, out + folder_->block)) : 0;
        st.window = std::max(SEEK_WINDOW, (guess - st.pos) / 50);
        if (block_packed > 0) st.window = std::min(st.window, std::max<std::uint64_t>(block_packed / 3, 4096));
    }
    for (;;) {
        const std::uint64_t lo = std::max(st.pos + 1, guess > st.window ? guess - st.window : 0);
        const std::uint64_t hi = std::min(stop, guess + st.window);
        const std::uint64_t chain_end = std::min(stop, hi + CHAIN_BYTES);
        if (lo >= hi) return true;
        if (!cache.holds(lo, chain_end)) {
            wanted.emplace_back(lo, chain_end);
            return false;
        }
        std::vector<std::uint8_t> bytes(chain_end - lo);
        if (TRY(cache.source().read_at(lo, bytes)) != bytes.size()) return true;
        std::vector<std::uint64_t> found;
        for (std::size_t at = 0; at < hi - lo; ++at) {
            if (segment_starts_at(bytes, at, props_)) found.push_back(lo + at);
        }
        const auto distance = [&](std::uint64_t x) { return x > guess ? x - guess : guess - x; };
        std::ranges::sort(found, {}, distance);
        // Places looked at before are not tried again.
        for (std::uint64_t at : found) {
            if (std::ranges::find(st.candidates, at) == st.candidates.end()) st.candidates.push_back(at);
        }
        if (st.tried < st.candidates.size() || st.widenings == SEEK_WIDENINGS) {
            if (st.tried == st.candidates.size()) ++st.widenings;
            return true;
        }
        ++st.widenings;
        st.window *= 4;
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
