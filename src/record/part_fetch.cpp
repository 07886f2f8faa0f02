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

// One range's body, written into the cache file at its offset.
class RangeFileSink final : public TransferSink {
public:
    RangeFileSink(const RemoteArchive& archive, ByteRange asked, const platform::FileHandle& file,
                  const fs::path& path, std::function<void(std::uint64_t)> progress)
        : archive_(archive), asked_(asked), file_(file), path_(path), at_(asked.first),
          progress_(std::move(progress)) {}

    Result<> begin(const ResponseHead& head) override {
        if (head.status != 206) {
            return fail(fmt::format("the archive at {} changed while it was being read", archive_.url));
        }
        return check_part(head, archive_, asked_);
    }
    Result<> bytes(std::span<const char> data) override {
        const std::uint64_t end = *asked_.last + 1;
        if (data.size() > end - at_) return fail("the server sent more than the range asked for");
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        if (auto written = platform::write_at(file_, at_, bytes); !written) {
            return std::unexpected(file_error(std::move(written).error(), path_));
        }
        at_ += data.size();
        progress_(data.size());
        return {};
    }
    Result<> tick() override { return {}; }
    Result<> end() override {
        const std::uint64_t wanted = *asked_.last + 1 - asked_.first;
        if (at_ - asked_.first != wanted) {
            return fail(fmt::format("download incomplete: got {} of {} bytes", at_ - asked_.first, wanted),
                        ErrorKind::ConnectionLost);
        }
        return {};
    }

private:
    const RemoteArchive& archive_;
    ByteRange asked_;
    const platform::FileHandle& file_;
    const fs::path& path_;
    std::uint64_t at_;
    std::function<void(std::uint64_t)> progress_;
};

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

Result<std::unique_ptr<PartCache>> PartCache::create(const fs::path& path, RemoteArchive archive, JobControl control,
                                                     HttpsOptions options, ProgressMeter* meter, std::uint64_t total) {
    auto file = platform::create_for_writing(path);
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
    // A few requests at once: one connection alone leaves the link idle
    // between its responses and its TLS set-ups.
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
            const ByteRange asked{first, end - 1};
            logging::install_log().debug("fetching bytes {}-{} of the archive", first, end - 1);
            RangeFileSink sink(archive_, asked, file_, path_, [&](std::uint64_t n) { got.fetch_add(n); });
            auto fetched = launcher::fetch(range_request(archive_, asked, options_), sink, control_);
            if (!fetched) {
                std::lock_guard lock(mutex);
                if (!failure) {
                    failure = with_context(std::move(fetched).error(),
                                           fmt::format("cannot fetch bytes {}-{} of the archive", first, end - 1))
                                  .error();
                }
                break;
            }
        }
        std::lock_guard lock(mutex);
        --running;
        finished.notify_all();
    };
    std::vector<std::thread> pool;
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(missing.size(), MAX_FETCHES));
    for (unsigned t = 0; t < threads; ++t) {
        {
            std::lock_guard lock(mutex);
            ++running;
        }
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            std::lock_guard lock(mutex);
            --running;
            break;
        }
    }
    if (pool.empty()) {
        ++running;
        work();
    }
    // The progress goes out from this thread while the requests run.
    {
        std::unique_lock lock(mutex);
        while (running > 0) {
            finished.wait_for(lock, std::chrono::milliseconds(100));
            show_fetched(fetched_ + got.load());
        }
    }
    for (std::thread& thread : pool) thread.join();
    fetched_ += got.load();
    if (failure) {
        transfer_failed_ = true;
        return std::unexpected(std::move(*failure));
    }
    for (auto [first, end] : missing) held_.add(first, end);
    auto reader = sevenz::FileSource::open(path_);
    if (!reader) return std::unexpected(file_error(std::move(reader).error(), path_));
    reader_ = std::move(*reader);
    show_fetched(fetched_);
    return {};
}

Result<> PartCache::fetch_range(std::uint64_t first, std::uint64_t end) {
    TRY(control_.check());
    const ByteRange asked{first, end - 1};
    logging::install_log().debug("fetching bytes {}-{} of the archive", first, end - 1);
    std::uint64_t since_event = 0;
    RangeFileSink sink(archive_, asked, file_, path_, [&](std::uint64_t n) {
        fetched_ += n;
        since_event += n;
        if (meter_ && since_event >= PROGRESS_BYTES) {
            since_event = 0;
            show_fetched(fetched_);
        }
    });
    auto got = launcher::fetch(range_request(archive_, asked, options_), sink, control_);
    if (!got) transfer_failed_ = true;
    if (!got) return with_context(std::move(got).error(), fmt::format("cannot fetch bytes {}-{} of the archive", first, end - 1));
    held_.add(first, end);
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

// The pieces placed, fetched and checked; an error when they do not fit.
Result<std::vector<sevenz::FolderSegment>> place_pieces(const FolderUpdate& folder, PartCache& cache) {
    const auto& pieces = folder.pieces;
    const std::size_t n = pieces.size();
    const std::uint64_t start = folder.packed_offset;
    // 7-Zip ends the stream with an end marker (a 0 byte) that no segment holds.
    std::uint64_t end = folder.packed_offset + folder.packed_size;
    if (folder.packed_size > 0) {
        TRY(cache.fetch(end - 1, end));
        std::array<std::uint8_t, 1> last{};
        if (TRY(cache.source().read_at(end - 1, last)) == 1 && last[0] == 0) --end;
    }
    std::optional<std::size_t> last_unknown;
    for (std::size_t i = 0; i < n; ++i) {
        if (!pieces[i].packed_size) last_unknown = i;
    }
    // Where the known pieces after the last unknown one begin, from the end.
    std::vector<std::uint64_t> back(n + 1, end);
    const std::size_t tail = last_unknown ? *last_unknown + 1 : n;
    for (std::size_t i = n; i-- > tail;) {
        if (*pieces[i].packed_size > back[i + 1] - start) return fail("the known pieces do not fit the folder");
        back[i] = back[i + 1] - *pieces[i].packed_size;
    }

    // Whether anything from piece i up to the last unknown one is needed.
    std::vector<bool> ahead(n + 1, false);
    if (last_unknown) {
        for (std::size_t i = *last_unknown + 1; i-- > 0;) ahead[i] = pieces[i].needed || ahead[i + 1];
    }

    struct Fetch {
        std::uint64_t offset = 0, size = 0, begin = 0, end = 0;
    };
    std::vector<Fetch> fetches;
    std::vector<sevenz::Lzma2Segment> placed;   // not fetched: their starts are checked
    std::vector<sevenz::Lzma2Segment> segments;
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

    // Adjacent fetches go in one request.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (std::size_t i = 0; i < fetches.size();) {
        std::size_t j = i + 1;
        while (j < fetches.size() && fetches[j].offset == fetches[j - 1].offset + fetches[j - 1].size) ++j;
        ranges.emplace_back(fetches[i].offset, fetches[j - 1].offset + fetches[j - 1].size);
        i = j;
    }
    TRY(cache.fetch_all(ranges));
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
    for (const sevenz::Lzma2Segment& s : placed) {
        if (!TRY(cache.resets_at(s.packed_offset))) return fail(fmt::format("no dictionary reset at {}", s.packed_offset));
        segments.push_back(s);
    }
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
