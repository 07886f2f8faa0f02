#include "install/cache_holes.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/log.h"
#include "base/paths.h"
#include "job/install_files.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// How long a waiting download looks again by itself: a wake-up it could miss
// (a decoder that starts waiting between two looks) costs no more than this.
constexpr std::chrono::milliseconds LOOK_AGAIN{100};

std::uint64_t total(const ByteRanges& ranges) {
    std::uint64_t sum = 0;
    for (auto [begin, end] : ranges.ranges()) sum += end - begin;
    return sum;
}

std::vector<HoleRange> listed(const ByteRanges& ranges) {
    std::vector<HoleRange> out;
    for (auto [begin, end] : ranges.ranges()) out.push_back({begin, end});
    return out;
}

}  // namespace

bool archive_has_holes(const fs::path& archive) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(holes_record_path(archive), ec));
}

void remove_holes_mark(const fs::path& archive, const fs::path& owned_root) {
    if (auto removed = platform::remove_below(owned_root, holes_record_path(archive)); !removed)
        logging::install_log().warn("{:#}", removed.error());
}

// A task's reads, told to the holes as they come; otherwise the arriving
// archive's own source.
class CacheHoles::TaskSource final : public sevenz::ByteSource {
public:
    TaskSource(CacheHoles& holes, std::uint64_t task, std::unique_ptr<sevenz::ByteSource> source)
        : holes_(holes), task_(task), source_(std::move(source)) {}
    ~TaskSource() override { holes_.task_over(task_); }

    std::uint64_t size() const override { return source_->size(); }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override {
        holes_.reading(task_, offset, offset + into.size());
        auto read = source_->read_at(offset, into);
        holes_.read_done(task_);
        return read;
    }

private:
    CacheHoles& holes_;
    const std::uint64_t task_;
    const std::unique_ptr<sevenz::ByteSource> source_;
};

Result<std::unique_ptr<CacheHoles>> CacheHoles::start(const sevenz::Header& header, const ArrivingArchive& archive,
                                                      const fs::path& owned_root, std::uint64_t window,
                                                      JobControl control, HolesSeed seed) {
    std::unique_ptr<CacheHoles> holes(
        new CacheHoles(header, archive, owned_root, window, std::move(control), std::move(seed)));
    holes->thread_ = TRY(platform::start_thread([self = holes.get()] { self->run(); }));
    return holes;
}

CacheHoles::CacheHoles(const sevenz::Header& header, const ArrivingArchive& archive, fs::path owned_root,
                       std::uint64_t window, JobControl control, HolesSeed seed)
    : header_(header), archive_(archive), owned_root_(std::move(owned_root)), window_(window),
      control_(std::move(control)) {
    MutexLock lock(mutex_);
    folders_.resize(header_.folders.size());
    for (std::uint32_t f = 0; f < folders_.size(); ++f) folders_[f].segments = planned_segments(header_, f);
    for (const HoleRange& r : seed.punched) punched_.add(r.begin, r.end);
    for (const HoleRange& r : seed.checked) checked_.add(r.begin, r.end);
    for (const ScanRestart& r : seed.restarts) {
        if (r.folder < folders_.size()) folders_[r.folder].restarts.emplace(r.output, r.packed);
    }
    gave_back_ = !seed.punched.empty();
}

CacheHoles::~CacheHoles() { finish(); }

void CacheHoles::finish() {
    {
        MutexLock lock(mutex_);
        stopped_ = waits_over_ = true;
        watch_ = nullptr;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CacheHoles::stop_waits() {
    {
        MutexLock lock(mutex_);
        waits_over_ = true;
    }
    changed_.notify_all();
}

bool CacheHoles::gave_back() const {
    MutexLock lock(mutex_);
    return gave_back_;
}

std::uint64_t CacheHoles::peak_held() const {
    MutexLock lock(mutex_);
    return peak_;
}

std::uint64_t CacheHoles::held() const {
    const std::uint64_t written = total(written_);
    const std::uint64_t punched = total(punched_);
    return written > punched ? written - punched : 0;
}

void CacheHoles::written(std::uint64_t begin, std::uint64_t end, bool wait) {
    bool wake = false;
    MutexLock lock(mutex_);
    if (end > begin) {
        const std::uint64_t before = total(written_);
        written_.add(begin, end);
        written_since_ += total(written_) - before;
        // Bytes of a folder already done (or a start header that arrives
        // late) are worked out again now and then.
        if (written_since_ >= HOLE_STEP && planned_) {
            written_since_ = 0;
            dirty_ = wake = true;
        }
    }
    peak_ = std::max(peak_, held());
    if (wake) changed_.notify_all();
    while (wait && !waits_over_ && !failed_ && !control_.cancelled() && held() > window_) {
        // Every decoder at work waits for bytes still to come (or none has
        // any): only more of the body lets the unpack go on.
        // Before the decode begins, or while the scan walks bytes that are
        // there (it will start more decoders), the unpack is not held up.
        const bool someone_busy =
            !planned_ || (watch_ && watch_->scanning_bytes_there()) ||
            std::ranges::any_of(tasks_, [](const auto& task) { return !task.second.over && !task.second.waiting; });
        if (!someone_busy) break;
        changed_.wait_until(lock, control_, std::chrono::steady_clock::now() + LOOK_AGAIN);
    }
}

std::pair<std::size_t, std::size_t> CacheHoles::segments_of(std::uint32_t folder, std::uint64_t offset,
                                                            std::uint64_t size) const {
    const auto& segments = folders_[folder].segments;
    auto first = std::ranges::upper_bound(segments, offset, {}, &sevenz::FolderSegment::end);
    auto last = std::ranges::upper_bound(segments, offset + std::max<std::uint64_t>(size, 1) - 1, {},
                                         &sevenz::FolderSegment::end);
    const std::size_t a = static_cast<std::size_t>(first - segments.begin());
    const std::size_t b = std::min(static_cast<std::size_t>(last - segments.begin()), segments.size() - 1);
    return {std::min(a, b), b};
}

void CacheHoles::planned(const UnpackPlan& plan) {
    {
        MutexLock lock(mutex_);
        entry_folder_.assign(plan.entries.size(), UINT32_MAX);
        entry_span_.assign(plan.entries.size(), {0, 0});
        for (FolderState& folder : folders_) folder.unchecked.assign(folder.segments.size(), 0);
        for (std::size_t i = 0; i < plan.entries.size(); ++i) {
            const PlannedEntry& planned = plan.entries[i];
            if (planned.action != EntryAction::Write || planned.entry->size == 0) continue;
            const std::uint32_t f = planned.entry->folder;
            if (f >= folders_.size() || folders_[f].segments.empty()) continue;
            entry_folder_[i] = f;
            entry_span_[i] = {planned.entry->offset, planned.entry->size};
            ++folders_[f].files_left;
            auto [a, b] = segments_of(f, planned.entry->offset, planned.entry->size);
            for (std::size_t k = a; k <= b; ++k) ++folders_[f].unchecked[k];
        }
        // A folder with nothing (more) to write is of no use from the start.
        for (FolderState& folder : folders_) folder.done = folder.files_left == 0;
        planned_ = dirty_ = true;
    }
    changed_.notify_all();
}

void CacheHoles::watching(const SegmentWatch* watch) {
    MutexLock lock(mutex_);
    if (watch_) {
        for (std::uint32_t f = 0; f < folders_.size(); ++f) folders_[f].restarts = watch_->restarts(f);
    }
    watch_ = watch;
}

std::unique_ptr<sevenz::ByteSource> CacheHoles::task_source(std::uint32_t folder,
                                                            const sevenz::FolderSegment& located) {
    MutexLock lock(mutex_);
    const std::uint64_t id = next_task_++;
    Task task;
    task.folder = folder;
    task.begin = located.lzma2 ? located.lzma2->packed_offset : sevenz::folder_packed_offset(header_, folder);
    task.read_to = task.released = task.begin;
    // A folder of several packed streams is read here and there: its bytes
    // come back once its files are done.
    task.in_order = folder < header_.folders.size() && header_.folders[folder].packed_inputs.size() == 1;
    tasks_.emplace(id, task);
    return std::make_unique<TaskSource>(*this, id, archive_.source());
}

void CacheHoles::reading(std::uint64_t id, std::uint64_t begin, std::uint64_t end) {
    const bool there = archive_.holds(begin, end);
    bool wake = false;
    {
        MutexLock lock(mutex_);
        auto found = tasks_.find(id);
        if (found == tasks_.end()) return;
        Task& task = found->second;
        if (begin < task.read_to) {
            task.in_order = false;
        } else {
            task.read_to = begin;
            if (task.in_order && task.read_to - task.released >= HOLE_STEP) dirty_ = wake = true;
        }
        if (!there) task.waiting = wake = true;
    }
    if (wake) changed_.notify_all();
}

void CacheHoles::read_done(std::uint64_t id) {
    MutexLock lock(mutex_);
    if (auto found = tasks_.find(id); found != tasks_.end()) found->second.waiting = false;
}

void CacheHoles::task_over(std::uint64_t id) {
    {
        MutexLock lock(mutex_);
        if (auto found = tasks_.find(id); found != tasks_.end()) {
            // What it read is given back with the next punches; the task
            // stays to say so.
            found->second.over = true;
            found->second.waiting = false;
            if (found->second.in_order && found->second.read_to > found->second.released) dirty_ = true;
        }
    }
    changed_.notify_all();
}

void CacheHoles::file_checked(std::size_t entry) {
    {
        MutexLock lock(mutex_);
        if (entry >= entry_folder_.size() || entry_folder_[entry] == UINT32_MAX) return;
        const std::uint32_t f = entry_folder_[entry];
        entry_folder_[entry] = UINT32_MAX;  // once
        checked_.add(entry, entry + 1);
        FolderState& folder = folders_[f];
        auto [a, b] = segments_of(f, entry_span_[entry].first, entry_span_[entry].second);
        for (std::size_t k = a; k <= b; ++k) --folder.unchecked[k];
        if (--folder.files_left == 0) {
            folder.done = true;
            dirty_ = true;
        }
    }
    changed_.notify_all();
}

// Bytes of a folder that is LZMA2 alone are given back only behind its scan.
std::uint64_t CacheHoles::scan_limit(std::uint32_t folder, std::uint64_t end) const {
    if (folder >= header_.folders.size() || !sevenz::lzma2_alone(header_.folders[folder])) return end;
    if (!watch_) return sevenz::folder_packed_offset(header_, folder);
    return std::min(end, watch_->scanned_to(folder));
}

// Of the holes, what a continued unpack reads again: for a folder with files
// not yet checked, the parts of the segments that write them (from where the
// scan found each to the next restart it found), and the rest of the folder
// from its last restart found, where the scan goes on; all of a folder not
// cut in segments.
std::vector<HoleRange> CacheHoles::refetch(const ByteRanges& punched) const {
    ByteRanges needed;
    for (std::uint32_t f = 0; f < folders_.size(); ++f) {
        const FolderState& folder = folders_[f];
        if (folder.done) continue;
        const std::uint64_t begin = sevenz::folder_packed_offset(header_, f);
        const std::uint64_t end = begin + sevenz::folder_packed_size(header_, f);
        const auto restarts = watch_ ? watch_->restarts(f) : folder.restarts;
        if (folder.segments.size() <= 1 || restarts.empty()) {
            needed.add(begin, end);
            continue;
        }
        needed.add(restarts.rbegin()->second, end);
        for (std::size_t k = 0; k < folder.segments.size(); ++k) {
            if (k < folder.unchecked.size() && folder.unchecked[k] == 0) continue;
            auto at = restarts.find(folder.segments[k].begin);
            if (at == restarts.end()) continue;  // past the last restart found: in the rest above
            auto next = std::next(at);
            needed.add(at->second, next == restarts.end() ? end : next->second);
        }
    }
    ByteRanges again;
    for (auto [b, e] : punched.ranges()) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
        needed.add_missing(b, e, gaps);
        // The punched bytes less the gaps of `needed` in them.
        std::uint64_t at = b;
        for (auto [gb, ge] : gaps) {
            if (gb > at) again.add(at, gb);
            at = ge;
        }
        if (at < e) again.add(at, e);
    }
    return listed(again);
}

// The bytes no reader asks for again that are still in the file, in order,
// with the record to write before they go.
CacheHoles::Batch CacheHoles::due() {
    Batch batch;
    if (!planned_) return batch;
    ByteRanges used;
    for (auto& [id, task] : tasks_) {
        task.released = task.read_to;
        if (!task.in_order) continue;
        const std::uint64_t end = scan_limit(task.folder, task.read_to);
        if (end > task.begin) used.add(task.begin, end);
    }
    for (std::uint32_t f = 0; f < folders_.size(); ++f) {
        if (!folders_[f].done) continue;
        const std::uint64_t begin = sevenz::folder_packed_offset(header_, f);
        const std::uint64_t end = scan_limit(f, begin + sevenz::folder_packed_size(header_, f));
        if (end > begin) used.add(begin, end);
    }
    ByteRanges after = punched_;
    for (auto [first, end] : used.ranges()) {
        // Only what the file holds; never the start header.
        const std::uint64_t begin = std::max<std::uint64_t>(first, sevenz::SIGNATURE_HEADER_SIZE);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> missing;
        punched_.add_missing(begin, std::min(end, archive_.size()), missing);
        for (auto [b, e] : missing) {
            if (!written_.covers(b, e)) continue;
            batch.ranges.emplace_back(b, e);
            after.add(b, e);
        }
    }
    if (batch.ranges.empty()) return batch;
    batch.record.size = archive_.size();
    batch.record.punched = listed(after);
    batch.record.refetch = refetch(after);
    batch.record.checked = listed(checked_);
    for (std::uint32_t f = 0; f < folders_.size(); ++f) {
        const auto restarts = watch_ ? watch_->restarts(f) : folders_[f].restarts;
        for (auto [output, packed] : restarts) batch.record.restarts.push_back({f, output, packed});
    }
    return batch;
}

void CacheHoles::run() {
    while (true) {
        Batch batch;
        {
            MutexLock lock(mutex_);
            while (!dirty_ && !stopped_ && !control_.cancelled()) changed_.wait(lock, control_);
            if (stopped_ || failed_ || control_.cancelled()) return;
            dirty_ = false;
            // The record names the archive by its first bytes: nothing goes
            // before they are in the file.
            if (!archive_.holds(0, sevenz::SIGNATURE_HEADER_SIZE)) continue;
            batch = due();
        }
        if (batch.ranges.empty()) continue;
        auto punched = punch(batch);
        {
            MutexLock lock(mutex_);
            if (punched) {
                for (auto [begin, end] : batch.ranges) punched_.add(begin, end);
                gave_back_ = true;
            } else {
                failed_ = true;
                logging::install_log().warn("the cache keeps the space of used archive bytes from now on: {:#}",
                                            punched.error());
            }
        }
        changed_.notify_all();
    }
}

Result<> CacheHoles::punch(Batch& batch) {
    if (!file_) {
        auto file = platform::open_for_writing_below(owned_root_, archive_.path());
        if (!file) {
            return with_context(std::move(file).error(),
                                fmt::format("cannot open {} to give back its space", display_path(archive_.path())));
        }
        file_.emplace(std::move(*file));
    }
    if (!start_) {
        auto reader = TRY(platform::open_while_written(archive_.path()));
        std::array<std::uint8_t, 32> start{};
        const std::size_t got = TRY(platform::read_at(reader, 0, start));
        if (got != start.size()) return fail(fmt::format("{} lacks its start header", display_path(archive_.path())));
        start_ = start;
    }
    batch.record.start = *start_;
    TRY(write_holes_record(archive_.path(), batch.record, owned_root_));
    for (auto [begin, end] : batch.ranges) {
        if (auto punched = platform::punch_hole(*file_, begin, end - begin); !punched) {
            return with_context(std::move(punched).error(),
                                fmt::format("cannot give back bytes {}-{} of {}", begin, end - 1,
                                            display_path(archive_.path())));
        }
    }
    return {};
}

}  // namespace launcher
