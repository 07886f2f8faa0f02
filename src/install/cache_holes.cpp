#include "install/cache_holes.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/log.h"
#include "base/paths.h"
#include "job/install_files.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The written form of the mark: what it is, for whoever opens it.
constexpr std::string_view MARK_TEXT = "bytes of client.7z were given back to the volume as they were unpacked\n";

// How long a waiting download looks again by itself: a wake-up it could miss
// (a decoder that starts waiting between two looks) costs no more than this.
constexpr std::chrono::milliseconds LOOK_AGAIN{100};

std::uint64_t total(const ByteRanges& ranges) {
    std::uint64_t sum = 0;
    for (auto [begin, end] : ranges.ranges()) sum += end - begin;
    return sum;
}

}  // namespace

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
                                                      JobControl control) {
    auto file = platform::open_for_writing_below(owned_root, archive.path());
    if (!file) {
        return with_context(std::move(file).error(), fmt::format("cannot open {} to give back its space",
                                                                 display_path(archive.path())));
    }
    std::unique_ptr<CacheHoles> holes(
        new CacheHoles(header, archive, owned_root, window, std::move(control), std::move(*file)));
    holes->thread_ = TRY(platform::start_thread([self = holes.get()] { self->run(); }));
    return holes;
}

CacheHoles::CacheHoles(const sevenz::Header& header, const ArrivingArchive& archive, fs::path owned_root,
                       std::uint64_t window, JobControl control, platform::FileHandle file)
    : header_(header), archive_(archive), owned_root_(std::move(owned_root)), window_(window),
      control_(std::move(control)), file_(std::move(file)) {}

bool archive_has_holes(const fs::path& archive) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(holes_mark_path(archive), ec));
}

void remove_holes_mark(const fs::path& archive, const fs::path& owned_root) {
    if (auto removed = platform::remove_below(owned_root, holes_mark_path(archive)); !removed)
        logging::install_log().warn("{:#}", removed.error());
}

CacheHoles::~CacheHoles() {
    {
        MutexLock lock(mutex_);
        stopped_ = waits_over_ = true;
        scanned_to_ = nullptr;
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

void CacheHoles::written(std::uint64_t begin, std::uint64_t end) {
    MutexLock lock(mutex_);
    if (end > begin) written_.add(begin, end);
    peak_ = std::max(peak_, held());
    while (!waits_over_ && !failed_ && !control_.cancelled() && held() > window_) {
        // Every decoder at work waits for bytes still to come (or none has
        // any): only more of the body lets the unpack go on.
        const bool someone_busy =
            std::ranges::any_of(tasks_, [](const auto& task) { return !task.second.over && !task.second.waiting; });
        if (!someone_busy) break;
        changed_.wait_until(lock, control_, std::chrono::steady_clock::now() + LOOK_AGAIN);
    }
}

void CacheHoles::planned(const UnpackPlan& plan) {
    MutexLock lock(mutex_);
    unchecked_.assign(header_.folders.size(), 0);
    folder_done_.assign(header_.folders.size(), false);
    entry_folder_.assign(plan.entries.size(), UINT32_MAX);
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const PlannedEntry& planned = plan.entries[i];
        if (planned.action != EntryAction::Write || planned.entry->size == 0) continue;
        if (planned.entry->folder >= unchecked_.size()) continue;
        entry_folder_[i] = planned.entry->folder;
        ++unchecked_[planned.entry->folder];
    }
}

void CacheHoles::scan_progress(std::function<std::uint64_t(std::uint32_t folder)> scanned_to) {
    MutexLock lock(mutex_);
    scanned_to_ = std::move(scanned_to);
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
    bool wake = false;
    {
        MutexLock lock(mutex_);
        if (entry >= entry_folder_.size() || entry_folder_[entry] == UINT32_MAX) return;
        const std::uint32_t folder = entry_folder_[entry];
        entry_folder_[entry] = UINT32_MAX;  // once
        if (--unchecked_[folder] == 0) {
            folder_done_[folder] = true;
            dirty_ = wake = true;
        }
    }
    if (wake) changed_.notify_all();
}

// The bytes no reader asks for again that are still in the file, in order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> CacheHoles::due() {
    ByteRanges used;
    for (auto& [id, task] : tasks_) {
        task.released = task.read_to;
        if (!task.in_order) continue;
        std::uint64_t end = task.read_to;
        if (task.folder < header_.folders.size() && sevenz::lzma2_alone(header_.folders[task.folder])) {
            // The scan reads the chunk headers after the decoders; past it
            // nothing goes.
            end = scanned_to_ ? std::min(end, scanned_to_(task.folder)) : task.begin;
        }
        if (end > task.begin) used.add(task.begin, end);
    }
    for (std::uint32_t f = 0; f < folder_done_.size(); ++f) {
        if (!folder_done_[f]) continue;
        const std::uint64_t begin = sevenz::folder_packed_offset(header_, f);
        used.add(begin, begin + sevenz::folder_packed_size(header_, f));
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> due;
    for (auto [first, end] : used.ranges()) {
        // Only what the file holds; never the start header.
        const std::uint64_t begin = std::max<std::uint64_t>(first, sevenz::SIGNATURE_HEADER_SIZE);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> missing;
        punched_.add_missing(begin, std::min(end, archive_.size()), missing);
        for (auto [b, e] : missing) {
            if (written_.covers(b, e)) due.emplace_back(b, e);
        }
    }
    return due;
}

void CacheHoles::run() {
    while (true) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        {
            MutexLock lock(mutex_);
            while (!dirty_ && !stopped_) changed_.wait(lock, control_);
            if (stopped_ || failed_ || control_.cancelled()) return;
            dirty_ = false;
            ranges = due();
        }
        if (ranges.empty()) continue;
        auto punched = punch(ranges);
        {
            MutexLock lock(mutex_);
            if (punched) {
                for (auto [begin, end] : ranges) punched_.add(begin, end);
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

Result<> CacheHoles::punch(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
    if (!marked_) {
        const fs::path mark = holes_mark_path(archive_.path());
        if (auto written = platform::write_file_flushed_below(owned_root_, mark, MARK_TEXT); !written)
            return with_context(std::move(written).error(), fmt::format("cannot write {}", display_path(mark)));
        marked_ = true;
    }
    for (auto [begin, end] : ranges) {
        if (auto punched = platform::punch_hole(file_, begin, end - begin); !punched) {
            return with_context(std::move(punched).error(),
                                fmt::format("cannot give back bytes {}-{} of {}", begin, end - 1,
                                            display_path(archive_.path())));
        }
    }
    return {};
}

}  // namespace launcher
