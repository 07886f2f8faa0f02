#include "record/part_fetch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "job/output_file.h"
#include "net/ranged_part.h"
#include "sevenz/lzma2_scan.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// A walk fetches at least this much at a time past its first guess: the
// bytes it may fetch past a stretch's end stay about this small.
constexpr std::uint64_t WALK_STEP = 256 * 1024;
// Requests at once for the parts of a folder.
constexpr std::size_t MAX_FETCHES = 4;
// Progress goes out at least every this many bytes.
constexpr std::uint64_t PROGRESS_BYTES = 1 << 20;
// ... and, while several requests run at once, this often.
constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};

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

bool starts_segment(std::span<const std::uint8_t> head) {
    // A stored chunk with a reset, or an LZMA chunk that resets everything.
    return !head.empty() && (head[0] == 1 || head[0] >= 0xE0);
}

}  // namespace

Result<std::unique_ptr<PartCache>> PartCache::create(const fs::path& owned_root, const fs::path& path,
                                                     RemoteArchive archive, JobControl control, HttpsOptions options,
                                                     ProgressMeter* meter, std::uint64_t total) {
    auto file = platform::create_below(owned_root, path);
    if (!file) return std::unexpected(file_error(std::move(file).error(), path));
    // The file holds the fetched parts alone, each at its offset, and ends
    // where the last of them ends: a size the server claims is never
    // written out, and on NTFS the gaps stay holes too.
    if (auto sparse = platform::make_sparse(*file); !sparse) {
        logging::install_log().debug("{} stays a plain file: {:#}", display_path(path), sparse.error());
    }
    auto reader = sevenz::FileSource::open(path);
    if (!reader) return std::unexpected(file_error(std::move(reader).error(), path));
    return std::unique_ptr<PartCache>(new PartCache(path, std::move(archive), std::move(control), std::move(options),
                                                    meter, total, std::move(*file), std::move(*reader)));
}

void PartCache::show_fetched(std::uint64_t fetched) {
    if (!meter_) return;
    meter_->set_total(std::max(total_, fetched));
    meter_->show_completed(fetched);
}

void PartCache::add_missing(std::uint64_t first, std::uint64_t end,
                            std::vector<std::pair<std::uint64_t, std::uint64_t>>& missing) const {
    held_.add_missing(first, std::min(end, archive_.size), missing);
}

Result<> PartCache::fetch(std::uint64_t first, std::uint64_t end) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> missing;
    add_missing(first, end, missing);
    for (auto [from, to] : missing) TRY(fetch_range(from, to));
    return {};
}

Result<> PartCache::fetch_all(std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges) {
    // What of them is not held yet, in requests of their own.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> missing;
    for (auto [first, end] : ranges) add_missing(first, end, missing);
    if (missing.size() <= 1) {
        for (auto [first, end] : missing) TRY(fetch_range(first, end));
        return {};
    }
    TRY(control_.check());
    std::uint64_t got = 0;
    auto fetched = fetch_at_once(missing, got);
    fetched_ += got;
    if (!fetched) {
        transfer_failed_ = true;
        return fetched;
    }
    return now_held(missing);
}

// A few requests at once: one connection alone leaves the link idle between
// its responses and its TLS set-ups. `arrived` is what came, also of the
// requests that failed.
Result<> PartCache::fetch_at_once(std::span<const std::pair<std::uint64_t, std::uint64_t>> missing,
                                  std::uint64_t& arrived) {
    std::atomic<std::uint64_t> got{0};
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    unsigned running = 0;                 // guarded by mutex
    std::optional<Error> failure;         // guarded by mutex
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < missing.size();) {
            const auto [first, end] = missing[i];
            {
                std::lock_guard lock(mutex);
                if (failure) break;
            }
            auto fetched = fetch_into_file(first, end, [&](std::uint64_t n) { got.fetch_add(n); });
            if (!fetched) {
                std::lock_guard lock(mutex);
                if (!failure) failure = std::move(fetched).error();
                break;
            }
        }
        std::lock_guard lock(mutex);
        --running;
        finished.notify_all();
    };
    std::vector<std::jthread> pool;
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(missing.size(), MAX_FETCHES));
    for (unsigned t = 0; t < threads; ++t) {
        {
            std::lock_guard lock(mutex);
            ++running;
        }
        auto started = platform::start_thread(work);
        if (!started) {
            // Fewer requests at once; with none, this thread makes them.
            std::lock_guard lock(mutex);
            --running;
            break;
        }
        pool.push_back(std::move(*started));
    }
    if (pool.empty()) {
        ++running;
        work();
    }
    // The progress goes out from this thread while the requests run: at
    // each thread's end and every PROGRESS_INTERVAL. A cancel reaches the
    // requests themselves, and this wait ends with the last of them.
    {
        std::unique_lock lock(mutex);
        while (running > 0) {
            finished.wait_for(lock, PROGRESS_INTERVAL);
            show_fetched(fetched_ + got.load());
        }
    }
    for (std::jthread& thread : pool) thread.join();
    arrived = got.load();
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

Result<> PartCache::fetch_range(std::uint64_t first, std::uint64_t end) {
    TRY(control_.check());
    std::uint64_t since_event = 0;
    auto got = fetch_into_file(first, end, [&](std::uint64_t n) {
        fetched_ += n;
        since_event += n;
        if (meter_ && since_event >= PROGRESS_BYTES) {
            since_event = 0;
            show_fetched(fetched_);
        }
    });
    if (!got) {
        transfer_failed_ = true;
        return got;
    }
    const std::pair<std::uint64_t, std::uint64_t> range{first, end};
    return now_held(std::span(&range, 1));
}

Result<> PartCache::fetch_into_file(std::uint64_t first, std::uint64_t end,
                                    std::function<void(std::uint64_t)> on_written) const {
    const ByteRange asked{first, end - 1};
    logging::install_log().debug("fetching bytes {}-{} of the archive", first, end - 1);
    RangedPartSink sink(archive_, asked, file_, path_, std::move(on_written));
    auto got = launcher::fetch(range_request(archive_, asked, options_), sink, control_);
    if (!got) return with_context(std::move(got).error(), fmt::format("cannot fetch bytes {}-{} of the archive", first, end - 1));
    return {};
}

Result<> PartCache::now_held(std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges) {
    for (auto [first, end] : ranges) held_.add(first, end);
    // The reader knows the file's length from its opening.
    auto reader = sevenz::FileSource::open(path_);
    if (!reader) return std::unexpected(file_error(std::move(reader).error(), path_));
    reader_ = std::move(*reader);
    show_fetched(fetched_);
    return {};
}

Result<bool> PartCache::resets_at(std::uint64_t offset) {
    if (offset >= archive_.size) return false;
    TRY(fetch(offset, offset + 1));
    std::array<std::uint8_t, 1> byte{};
    const std::size_t got = TRY(reader_->read_at(offset, byte));
    return got == 1 && starts_segment(byte);
}

Result<std::uint64_t> PartCache::walk(std::uint64_t offset, std::uint64_t unpacked, std::uint64_t limit,
                                      std::uint64_t estimate) {
    limit = std::min(limit, archive_.size);
    std::uint64_t pos = offset, output = 0;
    // The first fetch stops a little short of the guess: what lies past the
    // stretch is not always needed.
    std::uint64_t fetched_to = offset;
    std::uint64_t next_fetch = std::max(WALK_STEP, estimate > 2 * WALK_STEP ? estimate - 2 * WALK_STEP : 0);
    std::array<std::uint8_t, 6> head{};
    while (output < unpacked) {
        if (pos >= limit) return fail(fmt::format("the LZMA2 stream ends at {} before its size", pos));
        if (pos + head.size() > fetched_to) {
            const std::uint64_t to = std::min(limit, std::max(pos + head.size(), fetched_to + next_fetch));
            TRY(fetch(fetched_to, to));
            fetched_to = to;
            // Further on: what the walk so far says is left, less a step.
            const long double ratio = output > 0 ? static_cast<long double>(pos - offset) / output : 1.0L;
            const auto left = static_cast<std::uint64_t>(ratio * (unpacked - output));
            next_fetch = std::max(WALK_STEP, left > WALK_STEP ? left - WALK_STEP : 0);
        }
        const std::size_t got = TRY(reader_->read_at(pos, head));
        auto chunk = chunk_at(std::span(head).first(got));
        if (!chunk) return fail(fmt::format("no LZMA2 chunk header at {}", pos));
        if (pos == offset && !chunk->resets) return fail(fmt::format("no dictionary reset at {}", pos));
        if (chunk->output > unpacked - output) return fail(fmt::format("an LZMA2 chunk at {} runs past the stretch", pos));
        pos += chunk->header + chunk->data;
        output += chunk->output;
    }
    if (pos > limit) return fail(fmt::format("the LZMA2 stream runs past its end at {}", limit));
    TRY(fetch(fetched_to, pos));
    return pos;
}

namespace {

sevenz::FolderSegment as_segment(const sevenz::Lzma2Segment& s) {
    return {s.unpacked_offset, s.unpacked_offset + s.unpacked_size, s.lzma_bytes + 1, s};
}

// A needed stretch of a folder's packed stream, and the output it decodes to.
struct Fetch {
    std::uint64_t offset = 0, size = 0, begin = 0, end = 0;
};

// Where each piece of a folder lies in its packed stream.
struct Layout {
    std::vector<Fetch> fetches;
    std::vector<sevenz::Lzma2Segment> placed;  // not fetched: their starts are checked
};

// Where the folder's LZMA2 chunks end: 7-Zip ends the stream with an end
// marker (a 0 byte) that no segment holds.
Result<std::uint64_t> chunks_end(const FolderUpdate& folder, PartCache& cache) {
    std::uint64_t end = folder.packed_offset + folder.packed_size;
    if (folder.packed_size > 0) {
        TRY(cache.fetch(end - 1, end));
        std::array<std::uint8_t, 1> last{};
        if (TRY(cache.source().read_at(end - 1, last)) == 1 && last[0] == 0) --end;
    }
    return end;
}

std::optional<std::size_t> last_unknown_piece(const std::vector<FolderPiece>& pieces) {
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!pieces[i].packed_size) last = i;
    }
    return last;
}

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

// Whether anything from piece i up to the last unknown one is needed.
std::vector<bool> needed_ahead(const std::vector<FolderPiece>& pieces, std::optional<std::size_t> last_unknown) {
    std::vector<bool> ahead(pieces.size() + 1, false);
    if (last_unknown) {
        for (std::size_t i = *last_unknown + 1; i-- > 0;) ahead[i] = pieces[i].needed || ahead[i + 1];
    }
    return ahead;
}

// The pieces laid out from the folder's start to `end`: the known ones in
// turn (those after the last unknown one from the end), the last unknown
// stretch in what lies between, an earlier one walked when anything up to
// the last one is needed, else taken with it as one segment.
Result<Layout> lay_out(const FolderUpdate& folder, std::uint64_t end, PartCache& cache) {
    const auto& pieces = folder.pieces;
    const std::size_t n = pieces.size();
    const std::uint64_t start = folder.packed_offset;
    const std::optional<std::size_t> last_unknown = last_unknown_piece(pieces);
    const std::size_t tail = last_unknown ? *last_unknown + 1 : n;
    const std::vector<std::uint64_t> back = TRY(starts_from_end(pieces, tail, start, end));
    const std::vector<bool> ahead = needed_ahead(pieces, last_unknown);

    Layout layout;
    auto& fetches = layout.fetches;
    auto& placed = layout.placed;
    std::uint64_t pos = start;
    for (std::size_t i = 0; i < n; ++i) {
        const FolderPiece& p = pieces[i];
        if (p.packed_size) {
            const std::uint64_t at = i >= tail && last_unknown ? back[i] : pos;
            if (at < pos || *p.packed_size > end - at) return fail("the known pieces do not fit the folder");
            if (p.needed) {
                fetches.push_back({at, *p.packed_size, p.begin, p.end});
            } else {
                placed.push_back({at, *p.packed_size, p.begin, p.end - p.begin, std::min(p.cost, *p.packed_size)});
            }
            pos = at + *p.packed_size;
            continue;
        }
        const std::uint64_t stop = i == *last_unknown ? back[i + 1] : 0;
        if (i == *last_unknown) {
            if (stop <= pos) return fail("the unknown stretch has no room");
            if (p.needed) fetches.push_back({pos, stop - pos, p.begin, p.end});
            else placed.push_back({pos, stop - pos, p.begin, p.end - p.begin, stop - pos});
            pos = stop;
            continue;
        }
        if (ahead[i]) {
            const std::uint64_t walked = TRY(cache.walk(pos, p.end - p.begin, end, p.estimate));
            fetches.push_back({pos, walked - pos, p.begin, p.end});
            pos = walked;
            continue;
        }
        // Nothing up to the last unknown stretch is needed: one segment for
        // all of it, which decodes as any other (it starts with a reset).
        const std::uint64_t until = back[*last_unknown + 1];
        if (until <= pos) return fail("the unknown stretch has no room");
        placed.push_back({pos, until - pos, p.begin, pieces[*last_unknown].end - p.begin, until - pos});
        pos = until;
        i = *last_unknown;
    }
    if (pos != end) return fail(fmt::format("the pieces end at {}, the folder at {}", pos, end));
    return layout;
}

// Adjacent fetches go in one request.
std::vector<std::pair<std::uint64_t, std::uint64_t>> requests_for(const std::vector<Fetch>& fetches) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (std::size_t i = 0; i < fetches.size();) {
        std::size_t j = i + 1;
        while (j < fetches.size() && fetches[j].offset == fetches[j - 1].offset + fetches[j - 1].size) ++j;
        ranges.emplace_back(fetches[i].offset, fetches[j - 1].offset + fetches[j - 1].size);
        i = j;
    }
    return ranges;
}

// The segments of the fetched pieces, from their chunk headers; every
// piece's chunks must add up to exactly its size.
Result<std::vector<sevenz::Lzma2Segment>> scan_fetched(const std::vector<Fetch>& fetches, PartCache& cache) {
    std::vector<sevenz::Lzma2Segment> segments;
    for (const Fetch& f : fetches) {
        auto scanned = TRY(sevenz::scan_lzma2(cache.source(), f.offset, f.size, f.end - f.begin));
        std::uint64_t packed = 0;
        for (sevenz::Lzma2Segment& s : scanned) {
            packed += s.packed_size;
            s.unpacked_offset += f.begin;
            segments.push_back(s);
        }
        if (packed != f.size) return fail(fmt::format("the piece at {} holds {} packed bytes, not {}", f.offset, packed, f.size));
    }
    return segments;
}

// A piece placed but not fetched must start with a dictionary reset.
Result<> check_placed_starts(const std::vector<sevenz::Lzma2Segment>& placed, PartCache& cache) {
    for (const sevenz::Lzma2Segment& s : placed) {
        if (!TRY(cache.resets_at(s.packed_offset))) return fail(fmt::format("no dictionary reset at {}", s.packed_offset));
    }
    return {};
}

// The pieces placed, fetched and checked; an error when they do not fit.
Result<std::vector<sevenz::FolderSegment>> place_pieces(const FolderUpdate& folder, PartCache& cache) {
    const std::uint64_t end = TRY(chunks_end(folder, cache));
    const Layout layout = TRY(lay_out(folder, end, cache));
    TRY(cache.fetch_all(requests_for(layout.fetches)));
    std::vector<sevenz::Lzma2Segment> segments = TRY(scan_fetched(layout.fetches, cache));
    TRY(check_placed_starts(layout.placed, cache));
    segments.insert(segments.end(), layout.placed.begin(), layout.placed.end());
    std::ranges::sort(segments, {}, &sevenz::Lzma2Segment::unpacked_offset);
    std::vector<sevenz::FolderSegment> out;
    for (const sevenz::Lzma2Segment& s : segments) out.push_back(as_segment(s));
    return out;
}

}  // namespace

Result<std::vector<sevenz::FolderSegment>> fetch_folder(const sevenz::Header& header, const FolderUpdate& folder,
                                                        PartCache& cache) {
    const std::uint64_t size = header.folders[folder.folder].unpack_size();
    if (!folder.split) {
        if (folder.needed()) TRY(cache.fetch(folder.packed_offset, folder.packed_offset + folder.packed_size));
        return std::vector<sevenz::FolderSegment>{{0, size, folder.packed_size + 1, std::nullopt}};
    }
    auto placed = place_pieces(folder, cache);
    if (placed) return placed;
    // Only pieces that do not fit are worked around; a failed transfer ends the job.
    if (cache.transfer_failed() || placed.error().is(ErrorKind::Cancelled)) return placed;
    logging::install_log().info("folder {}: {:#}; taking the folder whole", folder.folder + 1, placed.error());
    if (!folder.needed()) {
        const sevenz::Lzma2Segment whole{folder.packed_offset, folder.packed_size, 0, size, folder.packed_size};
        return std::vector<sevenz::FolderSegment>{as_segment(whole)};
    }
    TRY(cache.fetch(folder.packed_offset, folder.packed_offset + folder.packed_size));
    return sevenz::folder_segments(header, folder.folder, cache.source());
}

}  // namespace launcher
