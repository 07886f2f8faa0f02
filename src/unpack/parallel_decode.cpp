// Tasks, the pool and the progress count of the parallel unpack.
//
// Planning splits every folder into tasks (LZMA2 segments, or the whole
// folder) and finds the files each task writes. A file written by one task
// only is created when that task reaches it and closed at its last byte, so
// a cancelled unpack leaves the later files unwritten, as a sequential one
// would. A file that straddles tasks is created (empty) before the pool
// starts; each task opens it for its own piece and closes it at the piece's
// end, so no task holds more than one file open (an archive of a thousand
// parts would otherwise keep a thousand files open, past a desktop's usual
// limit). Its CRC is joined from the pieces with crc32_combine.
//
// One task alone (or one thread) runs on the calling thread and gives the
// meter its counts as it goes; otherwise pool threads add their byte counts
// to a board in order, and the calling thread takes the counts from it and
// hands them on to the meter, which decides which of them are shown.
#include "unpack/parallel_decode.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <zlib.h>

#include "base/log.h"
#include "base/mutex.h"
#include "base/platform.h"
#include "job/chunk.h"
#include "job/output_file.h"
#include "unpack/decode_schedule.h"

namespace launcher {

namespace fs = std::filesystem;
using sevenz::FolderSegment;
using sevenz::Header;

namespace {

constexpr std::chrono::milliseconds BOARD_WAIT{50};
// Open files left to the rest of the process (the archive, the log, the
// standard streams, libraries); each decoding thread holds one file open,
// and its helper none.
constexpr std::uint64_t FILES_KEPT_FREE = 32;

struct Piece {
    std::uint32_t crc = 0;
    std::uint64_t length = 0;
};

// One file with data. Its path is worked out when it is opened: an archive
// may hold millions of files.
struct Slot {
    const ArchiveEntry* entry = nullptr;
    std::uint32_t index = 0;        // in the plan (the header's entries are fewer than 2^32)
    std::uint32_t tasks = 0;        // how many tasks write into it
    std::uint32_t first_piece = 0;  // when tasks > 1: its pieces in Plan::pieces, one per task, in order
    bool shared() const { return tasks > 1; }
};

struct Task {
    std::uint32_t folder = 0;
    FolderSegment segment;
    std::uint64_t memory = 0;
    std::size_t first = 0;  // index into the folder's slot list: first slot ending after segment.begin
    std::vector<std::pair<std::size_t, std::size_t>> shared_pieces;  // (slot, piece index)
};

class ProgressCount {
public:
    virtual ~ProgressCount() = default;
    virtual void add(std::uint64_t n) = 0;
};

// The calling thread's own count: it goes to the meter at once.
class InlineCount final : public ProgressCount {
public:
    explicit InlineCount(ProgressMeter& meter) : meter_(meter) {}
    void add(std::uint64_t n) override {
        done_ += n;
        meter_.set_completed(done_);
    }
    std::uint64_t done() const { return done_; }

private:
    ProgressMeter& meter_;
    std::uint64_t done_ = 0;
};

// Counts from the pool, in the order they were added.
class ProgressBoard final : public ProgressCount {
public:
    explicit ProgressBoard(unsigned running) : running_(running) {}
    void add(std::uint64_t n) override {
        {
            MutexLock lock(mutex_);
            done_ += n;
            pending_.push_back(done_);
        }
        changed_.notify_one();
    }
    void thread_finished() { fewer_running(1); }
    // The pool got fewer threads than the board was made for.
    void threads_not_started(unsigned missing) { fewer_running(missing); }
    // Waits for new counts (or the end of the pool, or the timeout); true
    // once every thread has finished and all counts have been taken.
    bool take(std::vector<std::uint64_t>& counts, std::chrono::milliseconds timeout) {
        MutexLock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pending_.empty() && running_ != 0 &&
               changed_.wait_until(lock, deadline) == std::cv_status::no_timeout) {
        }
        counts.swap(pending_);
        pending_.clear();
        latest_ = done_;
        return running_ == 0;
    }
    std::uint64_t latest() const { return latest_; }

private:
    void fewer_running(unsigned threads) {
        {
            MutexLock lock(mutex_);
            running_ -= threads;
        }
        changed_.notify_one();
    }

    Mutex mutex_;
    std::condition_variable_any changed_;
    std::uint64_t done_ GUARDED_BY(mutex_) = 0;
    unsigned running_ GUARDED_BY(mutex_);
    std::vector<std::uint64_t> pending_ GUARDED_BY(mutex_);
    // The taking thread's own (take and latest run on it alone).
    std::uint64_t latest_ = 0;
};

// The decoded chunks of one task, in order: decoded on the calling thread
// as they are asked for, or ahead on a helper thread, so that decoding and
// writing overlap when there are processors to spare.
class ChunkReader {
public:
    ChunkReader(std::unique_ptr<sevenz::Stream> stream, std::uint64_t length, bool ahead)
        : stream_(std::move(stream)), left_(length) {
        for (auto& buffer : buffers_) buffer.resize(CHUNK_SIZE);
        if (!ahead) return;
        // Without its helper the task decodes in turn, only slower.
        auto helper = platform::start_thread([this] { decode_ahead(); });
        if (helper) {
            helper_ = std::move(*helper);
        } else {
            logging::install_log().debug("a task decodes in turn: {:#}", helper.error());
        }
    }
    ~ChunkReader() {
        if (helper_.joinable()) {
            {
                MutexLock lock(mutex_);
                stop_ = true;
            }
            changed_.notify_all();
            helper_.join();
        }
    }
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    // The next chunk, valid until the next call; empty at the end.
    Result<std::span<const std::uint8_t>> next() {
        if (!helper_.joinable()) {
            if (left_ == 0) return std::span<const std::uint8_t>{};
            auto& buffer = buffers_[0];
            std::size_t got = TRY(read_chunk(buffer));
            return std::span<const std::uint8_t>(buffer.data(), got);
        }
        MutexLock lock(mutex_);
        released_ = taken_;
        changed_.notify_all();
        while (produced_ <= taken_ && !error_ && !finished_) changed_.wait(lock);
        if (produced_ > taken_) {
            std::size_t slot = taken_++ % DEPTH;
            return std::span<const std::uint8_t>(buffers_[slot].data(), lengths_[slot]);
        }
        if (error_) return std::unexpected(*error_);
        return std::span<const std::uint8_t>{};
    }

private:
    static constexpr std::size_t DEPTH = 3;

    Result<std::size_t> read_chunk(std::vector<std::uint8_t>& buffer) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, left_));
        std::size_t got = TRY(stream_->read(std::span(buffer).first(want)));
        if (got == 0) return fail("damaged archive: the data ends before its size");
        left_ -= got;
        return got;
    }

    void decode_ahead() {
        while (true) {
            std::size_t slot;
            {
                MutexLock lock(mutex_);
                while (!stop_ && produced_ >= released_ + DEPTH) changed_.wait(lock);
                if (stop_) return;
                if (left_ == 0) {
                    finished_ = true;
                    changed_.notify_all();
                    return;
                }
                slot = produced_ % DEPTH;
            }
            auto got = read_chunk(buffers_[slot]);
            MutexLock lock(mutex_);
            if (!got) {
                error_ = std::move(got).error();
                changed_.notify_all();
                return;
            }
            lengths_[slot] = *got;
            ++produced_;
            changed_.notify_all();
        }
    }

    // The helper thread's while it decodes; a buffer and its length belong to
    // whoever the counters below hand the slot to.
    std::unique_ptr<sevenz::Stream> stream_;
    std::uint64_t left_;
    std::vector<std::uint8_t> buffers_[DEPTH];
    std::size_t lengths_[DEPTH]{};
    Mutex mutex_;
    std::condition_variable_any changed_;
    std::size_t produced_ GUARDED_BY(mutex_) = 0;
    std::size_t taken_ GUARDED_BY(mutex_) = 0;
    std::size_t released_ GUARDED_BY(mutex_) = 0;
    bool stop_ GUARDED_BY(mutex_) = false;
    bool finished_ GUARDED_BY(mutex_) = false;
    std::optional<Error> error_ GUARDED_BY(mutex_);
    // Started and joined by the task's own thread.
    std::jthread helper_;
};

std::unexpected<Error> crc_mismatch() { return fail("CRC mismatch: the unpacked data is damaged"); }

struct Plan {
    const sevenz::OpenArchive& archive;
    const DecodeJob& job;
    std::vector<Slot> slots;
    std::vector<Piece> pieces;  // of the files that straddle tasks
    std::vector<std::vector<std::size_t>> folder_slots;  // per folder, slot indices by offset
    std::vector<Task> tasks;                             // in the archive's order
    // What one thread takes at a time: one task, or all stored (Copy)
    // folders together in the archive's order, since they cost only I/O.
    std::vector<std::vector<std::size_t>> units;
    // With DecodeJob::file_checked: per slot, how many of its pieces are
    // written; the task that writes the last one checks the joined CRC.
    std::vector<std::atomic<std::uint32_t>> pieces_written;
};

bool stored(const sevenz::Folder& folder) {
    return folder.coders.size() == 1 && folder.coders[0].method == sevenz::method::COPY;
}

fs::path path_of(const Plan& plan, const Slot& slot) {
    return plan.job.install_dir / plan.job.plan->entries[slot.index].target();
}

// Opens the slot's file for writing: created (or truncated) when `create`,
// else opened as it is; its folder made first. The errors name the file.
Result<platform::FileHandle> open_slot(const Plan& plan, const Slot& slot, bool create) {
    const fs::path path = path_of(plan, slot);
    const fs::path& root = plan.job.install_dir;
    TRY(make_folders(path.parent_path(), root));
    auto file = create ? platform::create_below(root, path) : platform::open_for_writing_below(root, path);
    if (!file) return std::unexpected(file_error(std::move(file).error(), path));
    return std::move(*file);
}

Result<Plan> make_plan(const DecodeJob& job) {
    const Header& header = job.archive->header;
    Plan plan{*job.archive, job, {}, {}, std::vector<std::vector<std::size_t>>(header.folders.size()), {}, {}, {}};
    const auto& entries = job.plan->entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ArchiveEntry& e = *entries[i].entry;
        if (entries[i].action != EntryAction::Write || e.size == 0) continue;
        if (e.folder >= header.folders.size()) return fail("damaged archive header: a folder is missing");
        plan.folder_slots[e.folder].push_back(plan.slots.size());
        plan.slots.push_back({&e, static_cast<std::uint32_t>(i), 0, 0});
    }
    for (auto& list : plan.folder_slots) {
        std::stable_sort(list.begin(), list.end(),
                         [&](std::size_t a, std::size_t b) { return plan.slots[a].entry->offset < plan.slots[b].entry->offset; });
    }
    for (std::uint32_t f = 0; f < header.folders.size(); ++f) {
        const auto& list = plan.folder_slots[f];
        if (list.empty()) continue;  // nothing of it is written
        auto segments = TRY(job.segments != nullptr ? (*job.segments)[f]
                                                    : sevenz::folder_segments(header, f, *job.archive->source));
        const auto& folder = header.folders[f];
        for (auto& segment : segments) {
            Task task{f, segment, 0, 0, {}};
            if (segment.lzma2) {
                std::uint64_t dictionary = sevenz::lzma2_dictionary(folder.coders[0].properties[0]);
                task.memory = std::min(dictionary, segment.end - segment.begin) + 4 * CHUNK_SIZE;
            } else {
                task.memory = sevenz::folder_memory(folder) + 3 * CHUNK_SIZE;
            }
            auto first = std::partition_point(list.begin(), list.end(), [&](std::size_t s) {
                const ArchiveEntry& e = *plan.slots[s].entry;
                return e.offset + e.size <= segment.begin;
            });
            // A segment none of whose bytes are written is not decoded: a
            // repair fetches only the segments it writes from.
            if (first == list.end() || plan.slots[*first].entry->offset >= segment.end) continue;
            task.first = static_cast<std::size_t>(first - list.begin());
            plan.tasks.push_back(std::move(task));
        }
    }
    // Which slots straddle tasks: only a task's first and last slot can.
    for (Task& task : plan.tasks) {
        const auto& list = plan.folder_slots[task.folder];
        for (std::size_t k = task.first; k < list.size(); ++k) {
            const ArchiveEntry& e = *plan.slots[list[k]].entry;
            if (e.offset >= task.segment.end) break;
            plan.slots[list[k]].tasks++;
        }
    }
    std::vector<std::size_t> copies;
    for (std::size_t t = 0; t < plan.tasks.size(); ++t) {
        if (stored(header.folders[plan.tasks[t].folder])) {
            copies.push_back(t);
        } else {
            plan.units.push_back({t});
        }
    }
    if (!copies.empty()) plan.units.push_back(std::move(copies));
    std::vector<std::size_t> next_piece(plan.slots.size(), 0);
    for (Task& task : plan.tasks) {
        const auto& list = plan.folder_slots[task.folder];
        for (std::size_t k = task.first; k < list.size(); ++k) {
            Slot& slot = plan.slots[list[k]];
            if (slot.entry->offset >= task.segment.end) break;
            if (slot.shared()) task.shared_pieces.emplace_back(list[k], next_piece[list[k]]++);
        }
    }
    return plan;
}

// Creates the files that several tasks write into, before any task runs;
// each task opens them again for its piece.
Result<> create_shared(Plan& plan) {
    if (plan.job.file_checked) plan.pieces_written = std::vector<std::atomic<std::uint32_t>>(plan.slots.size());
    for (Slot& slot : plan.slots) {
        if (!slot.shared()) continue;
        TRY(open_slot(plan, slot, true));
        slot.first_piece = static_cast<std::uint32_t>(plan.pieces.size());
        plan.pieces.resize(plan.pieces.size() + slot.tasks);
    }
    return {};
}

bool stopped(const JobControl& control, const std::atomic<bool>& stop) {
    return stop.load(std::memory_order_relaxed) || control.cancelled();
}

// The stream a task decodes: its LZMA2 segment alone (located first while
// the archive's bytes are still arriving), or its whole folder; read
// through `own` when the job gives each task a source of its own.
Result<std::unique_ptr<sevenz::Stream>> open_task_stream(const Plan& plan, const Task& task,
                                                         std::unique_ptr<sevenz::ByteSource>& own) {
    const Header& header = plan.archive.header;
    std::optional<FolderSegment> located;
    if (plan.job.locate_segment) located = TRY(plan.job.locate_segment(task.folder, task.segment));
    const FolderSegment& segment = located ? *located : task.segment;
    if (plan.job.task_source) own = plan.job.task_source(task.folder, segment);
    const auto& source = own ? *own : *plan.archive.source;
    if (segment.lzma2) {
        const auto& s = *segment.lzma2;
        return sevenz::open_lzma2_segment(source, s.packed_offset, s.packed_size, s.unpacked_size,
                                          header.folders[task.folder].coders[0].properties[0]);
    }
    return sevenz::open_folder(header, task.folder, source, sevenz::SIGNATURE_HEADER_SIZE);
}

// The files of one task's folder as its decoded bytes reach them, in the
// folder's order from the task's first: the file being written is the
// task's one open file (opened for this task's piece of it when it
// straddles tasks), with the CRC and length of what the task wrote of it.
class TaskFiles {
public:
    TaskFiles(Plan& plan, const Task& task)
        : plan_(plan), task_(task), list_(plan.folder_slots[task.folder]), index_(task.first) {}

    // Nothing of the segment is left to write (a repair writes a few files
    // alone): the rest need not be decoded.
    bool done() const {
        return index_ >= list_.size() || plan_.slots[list_[index_]].entry->offset >= task_.segment.end;
    }

    // Writes `chunk`, the folder's output from `pos` on, into the files it
    // covers; the bytes between files are skipped data.
    Result<> write(std::uint64_t pos, std::span<const std::uint8_t> chunk, ProgressCount& progress) {
        const std::uint64_t chunk_end = pos + chunk.size();
        std::uint64_t at = pos;
        while (at < chunk_end && index_ < list_.size()) {
            const ArchiveEntry& e = *plan_.slots[list_[index_]].entry;
            const std::uint64_t entry_end = e.offset + e.size;
            if (entry_end <= at) {
                ++index_;
                continue;
            }
            if (e.offset >= chunk_end) break;  // the rest of the chunk is skipped data
            if (e.offset > at) at = e.offset;  // skipped data before it
            const std::uint64_t end = std::min(entry_end, chunk_end);
            const auto bytes = chunk.subspan(static_cast<std::size_t>(at - pos), static_cast<std::size_t>(end - at));
            TRY(write_piece(at - e.offset, bytes));
            progress.add(end - at);
            at = end;
            if (end == entry_end) {
                TRY(finish_piece(true));
                ++index_;
            }
        }
        return {};
    }

    // The task is over: a file it did not reach the end of goes on in the
    // next task, as a piece of its own.
    Result<> finish() { return finish_piece(false); }

private:
    // `bytes` at `offset` of the file at index_, opened when it is not the
    // one being written.
    Result<> write_piece(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        const Slot& slot = plan_.slots[list_[index_]];
        if (current_ != list_[index_]) {
            current_ = list_[index_];
            crc_ = 0;
            length_ = 0;
            own_ = TRY(open_slot(plan_, slot, !slot.shared()));
        }
        if (auto written = platform::write_at(own_, offset, bytes); !written) {
            return std::unexpected(file_error(std::move(written).error(), path_of(plan_, slot)));
        }
        crc_ = static_cast<std::uint32_t>(crc32(crc_, bytes.data(), static_cast<uInt>(bytes.size())));
        length_ += bytes.size();
        return {};
    }

    // Closes the file being written: a file of this task alone is checked
    // at its end; a shared one leaves its piece's CRC for check_shared.
    Result<> finish_piece(bool at_end) {
        if (current_ == SIZE_MAX) return {};
        const Slot& slot = plan_.slots[current_];
        const std::size_t written = current_;
        current_ = SIZE_MAX;
        if (slot.shared()) {
            own_.close();
            for (auto [s, piece] : task_.shared_pieces) {
                if (s == written) plan_.pieces[slot.first_piece + piece] = {crc_, length_};
            }
            if (plan_.job.file_checked &&
                plan_.pieces_written[written].fetch_add(1, std::memory_order_acq_rel) + 1 == slot.tasks) {
                if (!joined_crc_holds(slot)) return crc_mismatch();
                plan_.job.file_checked(slot.index);
            }
        } else if (at_end) {
            own_.close();
            if (slot.entry->crc && *slot.entry->crc != crc_) return crc_mismatch();
            if (plan_.job.file_checked) plan_.job.file_checked(slot.index);
        }
        return {};
    }

    // The CRC of a shared file joined from all its pieces, once the last is
    // written (the counter's order makes the others' pieces seen here).
    bool joined_crc_holds(const Slot& slot) const {
        const Piece* pieces = plan_.pieces.data() + slot.first_piece;
        std::uint32_t crc = pieces[0].crc;
        for (std::size_t i = 1; i < slot.tasks; ++i) {
            crc = static_cast<std::uint32_t>(crc32_combine(crc, pieces[i].crc, static_cast<z_off_t>(pieces[i].length)));
        }
        return !slot.entry->crc || *slot.entry->crc == crc;
    }

    Plan& plan_;
    const Task& task_;
    const std::vector<std::size_t>& list_;  // the folder's slots by offset
    std::size_t index_;                      // into list_: the first file not written to its end
    std::size_t current_ = SIZE_MAX;         // the slot being written
    platform::FileHandle own_;
    std::uint32_t crc_ = 0;
    std::uint64_t length_ = 0;
};

// Decodes one task's segment chunk by chunk into its files, until its end,
// the end of what it writes, or a stop.
Result<> run_task(Plan& plan, const Task& task, const JobControl& control, const std::atomic<bool>& stop,
                  ProgressCount& progress, bool ahead) {
    std::unique_ptr<sevenz::ByteSource> own_source;  // outlives the stream that reads it
    ChunkReader chunks(TRY(open_task_stream(plan, task, own_source)), task.segment.end - task.segment.begin, ahead);
    TaskFiles files(plan, task);
    for (std::uint64_t pos = task.segment.begin; pos < task.segment.end;) {
        if (stopped(control, stop)) return {};
        if (files.done()) break;
        auto chunk = TRY(chunks.next());
        if (chunk.empty()) return fail("damaged archive: the data ends before its size");
        TRY(files.write(pos, chunk, progress));
        pos += chunk.size();
    }
    return files.finish();
}

// run_task on a pool thread, where an exception would end the process: the
// unpack uses the non-throwing forms, and this is the last guard for what
// still may throw (memory running out, a name the C++ runtime cannot
// convert).
Result<> guarded_task(Plan& plan, const Task& task, const JobControl& control, const std::atomic<bool>& stop,
                      ProgressCount& progress, bool ahead) {
    try {
        return run_task(plan, task, control, stop, progress, ahead);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<> check_shared(Plan& plan) {
    for (Slot& slot : plan.slots) {
        if (!slot.shared()) continue;
        const Piece* pieces = plan.pieces.data() + slot.first_piece;
        std::uint32_t crc = pieces[0].crc;
        for (std::size_t i = 1; i < slot.tasks; ++i) {
            crc = static_cast<std::uint32_t>(crc32_combine(crc, pieces[i].crc, static_cast<z_off_t>(pieces[i].length)));
        }
        if (slot.entry->crc && *slot.entry->crc != crc) return crc_mismatch();
    }
    return {};
}

// The order, the pool and the helpers (decode_schedule.h), from what each
// unit decodes and writes.
DecodeSchedule schedule_of(const DecodeJob& job, const Plan& plan) {
    std::vector<UnitSize> sizes;
    for (const auto& unit : plan.units) {
        UnitSize size;
        for (std::size_t t : unit) {
            const Task& task = plan.tasks[t];
            if (stored(plan.archive.header.folders[task.folder])) {
                size.stored += task.segment.cost;
            } else if (task.segment.lzma2) {
                const auto& lzma2 = *task.segment.lzma2;
                size.coded += lzma2.lzma_bytes;
                size.stored += std::max(lzma2.packed_size, lzma2.lzma_bytes) - lzma2.lzma_bytes;
            } else {
                size.coded += task.segment.cost;
            }
            size.output += task.segment.end - task.segment.begin;
            size.memory = std::max(size.memory, task.memory);
        }
        sizes.push_back(size);
    }
    // Each pool thread holds one target file open: the pool fits the
    // open-file limit, with room left for the rest of the process.
    unsigned max_threads = MAX_UNPACK_THREADS;
    if (auto files = platform::raise_open_file_limit()) {
        max_threads = static_cast<unsigned>(
            std::min<std::uint64_t>(max_threads, *files > FILES_KEPT_FREE ? *files - FILES_KEPT_FREE : 1));
    }
    return schedule_decode(sizes, {platform::logical_processors(), job.threads, max_threads, job.memory_budget});
}

// The units by where their packed bytes begin, for bytes that arrive in
// the archive's order, after the folders fetched first.
std::vector<std::size_t> arrival_order(const Plan& plan, const std::vector<std::uint32_t>& folders_first) {
    const Header& header = plan.archive.header;
    auto arrives = [&](std::size_t unit) {
        const Task& task = plan.tasks[plan.units[unit].front()];
        const bool early = std::ranges::find(folders_first, task.folder) != folders_first.end();
        return std::tuple(!early, sevenz::folder_packed_offset(header, task.folder), task.segment.begin);
    };
    std::vector<std::size_t> order(plan.units.size());
    for (std::size_t u = 0; u < order.size(); ++u) order[u] = u;
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return arrives(a) < arrives(b); });
    return order;
}

// One line per task at debug level: what `scripts/bench` reads a one-thread
// run's parts from (the slowest of them decoded alone is the archive's limit).
void log_task_time(const Plan& plan, std::size_t t, bool ahead, std::chrono::steady_clock::time_point began) {
    const Task& task = plan.tasks[t];
    logging::install_log().debug("task {}: folder {}, {} bytes, cost {}, {}, {:.3f} s", t, task.folder,
                                 task.segment.end - task.segment.begin, task.segment.cost,
                                 ahead ? "decoded ahead" : "decoded in turn",
                                 std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}

// One thread: the tasks in the archive's order on the calling thread, as a
// sequential reader would, each event sent as it comes. Returns the count
// done.
Result<std::uint64_t> decode_in_turn(Plan& plan, const DecodeSchedule& schedule) {
    const DecodeJob& job = plan.job;
    std::atomic<bool> stop{false};  // nothing else stops it here: the job's control does
    InlineCount count(*job.meter);
    // One thread: every unit has its decoding helper, or none has.
    const bool ahead = std::ranges::find(schedule.ahead, true) != schedule.ahead.end();
    for (std::size_t t = 0; t < plan.tasks.size(); ++t) {
        const auto began = std::chrono::steady_clock::now();
        TRY(guarded_task(plan, plan.tasks[t], job.control, stop, count, ahead));
        log_task_time(plan, t, ahead, began);
        if (stopped(job.control, stop)) break;
    }
    if (!stopped(job.control, stop)) TRY(check_shared(plan));
    return count.done();
}

// The schedule's threads, each taking the next unit in turn until none is
// left; the first failure stops the others. The calling thread sends the
// events the board collects. A pool the system grants fewer threads works
// with those (the units wait for a free one); one with none fails.
Result<DecodeOutcome> decode_on_pool(Plan& plan, const DecodeSchedule& schedule) {
    const DecodeJob& job = plan.job;
    const std::vector<std::size_t> order =
        job.locate_segment ? arrival_order(plan, job.folders_first) : schedule.order;
    std::atomic<bool> stop{false};
    ProgressBoard board(schedule.threads);
    std::atomic<std::size_t> next{0};
    std::mutex error_mutex;
    std::optional<Error> first_error;  // guarded by error_mutex
    auto work = [&] {
        while (!stopped(job.control, stop)) {
            std::size_t k = next.fetch_add(1);
            if (k >= order.size()) break;
            // Bytes that arrive start the units one after another, which
            // leaves processors for every unit's helper.
            const bool ahead = schedule.ahead[order[k]] || static_cast<bool>(job.locate_segment);
            for (std::size_t t : plan.units[order[k]]) {
                if (stopped(job.control, stop)) break;
                const auto began = std::chrono::steady_clock::now();
                auto ran = guarded_task(plan, plan.tasks[t], job.control, stop, board, ahead);
                if (ran) log_task_time(plan, t, ahead, began);
                if (!ran) {
                    std::lock_guard lock(error_mutex);
                    if (!first_error) first_error = std::move(ran).error();
                    stop.store(true);
                }
            }
        }
        board.thread_finished();
    };
    DecodeOutcome outcome;
    {
        std::vector<std::jthread> pool;
        pool.reserve(schedule.threads);
        for (unsigned t = 0; t < schedule.threads; ++t) {
            auto started = platform::start_thread(work);
            if (!started) {
                if (pool.empty()) return std::unexpected(std::move(started).error());
                logging::install_log().debug("decoding on {} of {} threads: {:#}", pool.size(), schedule.threads,
                                             started.error());
                board.threads_not_started(schedule.threads - t);
                break;
            }
            pool.push_back(std::move(*started));
        }
        outcome.threads = static_cast<unsigned>(pool.size());
        std::vector<std::uint64_t> counts;
        while (true) {
            bool finished = board.take(counts, BOARD_WAIT);
            for (std::uint64_t done : counts) job.meter->set_completed(done);
            // A slow decode still moves the bar: the meter's timed event.
            if (counts.empty()) job.meter->set_completed(board.latest());
            if (finished) break;
        }
    }
    outcome.done = board.latest();
    if (first_error) return std::unexpected(std::move(*first_error));
    if (!stopped(job.control, stop)) TRY(check_shared(plan));
    return outcome;
}

}  // namespace

Result<DecodeOutcome> decode_entries(const DecodeJob& job) {
    Plan plan = TRY(make_plan(job));
    TRY(create_shared(plan));
    const DecodeSchedule schedule = schedule_of(job, plan);
    DecodeOutcome outcome;
    if (schedule.threads <= 1) {
        outcome.threads = schedule.threads;
        logging::install_log().debug("decoding {} tasks in turn on one thread", plan.tasks.size());
        outcome.done = TRY(decode_in_turn(plan, schedule));
    } else {
        logging::install_log().debug("decoding {} tasks on {} threads, {} units with a helper", plan.tasks.size(),
                                     schedule.threads, std::ranges::count(schedule.ahead, true));
        outcome = TRY(decode_on_pool(plan, schedule));
    }
    outcome.tasks = plan.tasks.size();
    return outcome;
}

}  // namespace launcher
