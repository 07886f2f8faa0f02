#include "record/part_cache.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "job/output_file.h"
#include "net/ranged_part.h"
#include "net/resume_record.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Requests at once.
constexpr std::size_t MAX_FETCHES = 4;
// While requests run, progress goes out this often.
constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};

}  // namespace

Result<std::unique_ptr<PartCache>> PartCache::create(const fs::path& owned_root, const fs::path& path,
                                                     RemoteArchive archive, JobControl control,
                                                     std::shared_ptr<const RangeTransport> transport,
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
    return std::unique_ptr<PartCache>(new PartCache(path, std::move(archive), std::move(control), std::move(transport),
                                                    meter, total, std::move(*file), std::move(*reader)));
}

Result<std::unique_ptr<PartCache>> PartCache::resume_or_create(const fs::path& owned_root, const fs::path& path,
                                                               RemoteArchive archive, JobControl control,
                                                               std::shared_ptr<const RangeTransport> transport,
                                                               ProgressMeter* meter, std::uint64_t total) {
    const fs::path record_path = parts_record_path(path);
    auto record = read_resume_record(record_path);
    if (!record) logging::install_log().info("the fetched parts are not kept: {:#}", record.error());
    const bool same_version = record && *record && (*record)->url == archive.url &&
                              (*record)->size == archive.size && (*record)->validator == archive.validator;
    if (same_version) {
        auto file = platform::open_for_writing_below(owned_root, path);
        auto reader = sevenz::FileSource::open(path);
        if (file && reader) {
            auto cache = std::unique_ptr<PartCache>(new PartCache(path, std::move(archive), std::move(control),
                                                                  std::move(transport), meter, total,
                                                                  std::move(*file), std::move(*reader)));
            // Only what the file is long enough to hold counts.
            const ByteRanges recorded = held_ranges(**record);
            for (auto [first, end] : recorded.ranges()) {
                if (end <= cache->reader_->size()) cache->held_.add(first, end);
            }
            for (auto [first, end] : cache->held_.ranges()) cache->kept_ += end - first;
            cache->owned_root_ = owned_root;
            logging::install_log().info("going on from {} bytes fetched before", cache->kept_);
            return cache;
        }
    }
    // Another version's parts, or none: the record goes before the copy is
    // made anew, so that it never names bytes the new copy lacks.
    if (auto removed = remove_resume_record(record_path, owned_root); !removed)
        return std::unexpected(std::move(removed).error());
    auto cache = TRY(create(owned_root, path, std::move(archive), std::move(control), std::move(transport), meter, total));
    cache->owned_root_ = owned_root;
    return cache;
}

void PartCache::keep_record() {
    if (owned_root_.empty()) return;
    ResumeRecord record{archive_.url, archive_.size, archive_.validator};
    for (auto [first, end] : held_.ranges()) hold_range(record, first, end);
    // A record names a few ranges; a copy of more is kept by its largest.
    while (record.also.size() > MAX_RECORD_RANGES) {
        auto smallest = std::ranges::min_element(record.also, {}, [](const HeldRange& r) { return r.end - r.begin; });
        record.also.erase(smallest);
    }
    Result<> kept = platform::flush_to_disk(file_);
    if (kept) kept = write_resume_record(parts_record_path(path_), record, owned_root_);
    if (!kept) logging::install_log().warn("the fetched parts will be fetched again: {:#}", kept.error());
}

void PartCache::show_fetched(std::uint64_t fetched) {
    if (!meter_) return;
    meter_->set_total(std::max(total_, fetched));
    meter_->show_completed(fetched);
}

bool PartCache::holds(std::uint64_t first, std::uint64_t end) const {
    return held_.covers(first, std::min(end, archive_.size));
}

std::vector<ArchiveSpan> PartCache::requests_for(std::span<const ArchiveSpan> spans) const {
    ByteRanges wanted;
    for (auto [first, end] : spans) {
        if (first < end) wanted.add(first, std::min(end, archive_.size));
    }
    std::vector<ArchiveSpan> missing;
    for (auto [first, end] : wanted.ranges()) held_.add_missing(first, end, missing);
    std::ranges::sort(missing);
    // Stretches a short gap apart go in one request, the gap with them.
    std::vector<ArchiveSpan> requests;
    for (const ArchiveSpan& m : missing) {
        if (!requests.empty() && m.first <= requests.back().second + JOIN_GAP) {
            requests.back().second = std::max(requests.back().second, m.second);
        } else {
            requests.push_back(m);
        }
    }
    return requests;
}

Result<> PartCache::fetch_all(std::span<const ArchiveSpan> spans) {
    const std::vector<ArchiveSpan> requests = requests_for(spans);
    if (requests.empty()) return {};
    TRY(control_.check());
    std::uint64_t got = 0;
    std::vector<ArchiveSpan> whole;
    auto fetched = fetch_at_once(requests, got, whole);
    fetched_ += got;
    // What came is kept, also when the rest did not.
    auto held = now_held(whole);
    keep_record();
    if (!fetched) {
        // A cancel is the player's, not the connection's.
        TRY(control_.check());
        transfer_failed_ = true;
        return fetched;
    }
    return held;
}

// A few requests at once: one connection alone leaves the link idle between
// its responses and its TLS set-ups. `arrived` is what came, also of the
// requests that failed.
Result<> PartCache::fetch_at_once(std::span<const ArchiveSpan> missing, std::uint64_t& arrived,
                                  std::vector<ArchiveSpan>& whole) {
    std::atomic<std::uint64_t> got{0};
    // Per request, the bytes written from its start.
    const auto written = std::make_unique<std::atomic<std::uint64_t>[]>(missing.size());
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
            auto fetched = fetch_into_file(first, end, [&, i](std::uint64_t n) {
                got.fetch_add(n);
                written[i].fetch_add(n);
            });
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
    for (std::size_t i = 0; i < missing.size(); ++i) {
        const std::uint64_t done = std::min(written[i].load(), missing[i].second - missing[i].first);
        if (done > 0) whole.emplace_back(missing[i].first, missing[i].first + done);
    }
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

Result<> PartCache::fetch_into_file(std::uint64_t first, std::uint64_t end,
                                    std::function<void(std::uint64_t)> on_written) const {
    const ByteRange asked{first, end - 1};
    logging::install_log().debug("fetching bytes {}-{} of the archive", first, end - 1);
    RangedPartSink sink(archive_, asked, file_, path_, std::move(on_written));
    auto got = transport_->get(archive_, asked, sink);
    if (!got && got.error().is(ErrorKind::Cancelled)) return got;
    if (!got) return with_context(std::move(got).error(), fmt::format("cannot fetch bytes {}-{} of the archive", first, end - 1));
    return {};
}

Result<> PartCache::now_held(std::span<const ArchiveSpan> spans) {
    for (auto [first, end] : spans) held_.add(first, end);
    // The reader knows the file's length from its opening.
    auto reader = sevenz::FileSource::open(path_);
    if (!reader) return std::unexpected(file_error(std::move(reader).error(), path_));
    reader_ = std::move(*reader);
    show_fetched(fetched_);
    return {};
}

}  // namespace launcher
