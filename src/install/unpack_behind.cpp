/*
 * Decodes an archive on a second thread while its bytes are still arriving, and hands the outcome
 * back to the download's thread. UnpackBehind::start() loads what an earlier attempt left, marks
 * the bytes already in the file as arrived, and only then starts the thread, which drives a
 * ReaderBehind through unpack_with_reader. Both threads share archive_, holes_ and the event state
 * under mutex_; result_ and segments_ belong to the unpack thread until ended_ is set or the
 * thread is joined. finish() ends the arrival of bytes one way or the other, lets progress
 * through, and joins before it reads the result.
 */
#include "install/unpack_behind.h"

#include <optional>

#include "base/log.h"
#include "base/platform.h"
#include "job/progress_events.h"
#include "unpack/archive_reader.h"
#include "unpack/parallel_decode.h"
#include "unpack/reader_7z.h"
#include "unpack/segment_watch.h"
#include "unpack/unpack_plan.h"
#include "install/holes_record.h"
#include "sevenz/decode.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The state a new attempt takes over. kept has one flag per plan entry and scan one seed per
// folder; all three stay empty when there is nothing to continue.
struct Continued {
    HolesSeed holes;
    std::vector<bool> kept;
    std::vector<ScanSeed> scan;
};

// The own reader's decode over the arriving archive, its listing from the
// header read ahead.
class ReaderBehind final : public ArchiveReader {
public:
    ReaderBehind(const sevenz::Header& header, const ArrivingArchive& archive, JobControl control,
                 std::vector<std::uint32_t> folders_first, CacheHoles* holes, std::vector<ScanSeed> seeds)
        : archive_(archive), control_(std::move(control)), folders_first_(std::move(folders_first)), holes_(holes),
          seeds_(std::move(seeds)) {
        // The listing has to be made before the entries are dropped from open_.header below, since
        // it is built from them.
        listing_ = list_header(header);
        open_.source = archive.source();
        open_.header = header;
        // The listing holds all the decode needs of them.
        std::vector<sevenz::Entry>().swap(open_.header.entries);
        for (std::uint32_t f = 0; f < open_.header.folders.size(); ++f) {
            // planned_segments returns a plain vector, so each Result stored here holds a value
            // and is dereferenced unchecked. The index in segments_ is the folder's index.
            segments_.emplace_back(planned_segments(open_.header, f));
            listing_.folders[f].segments = segments_.back()->size();
            listing_.parallel_parts += segments_.back()->size();
        }
    }

    const ArchiveListing& listing() const override { return listing_; }

    Result<> decode(const UnpackPlan& plan, const DecodeRun& run) override {
        auto watch = TRY(SegmentWatch::start(open_.header, archive_, control_, folders_first_, seeds_));
        DecodeJob job = decode_job_of(open_, plan, run, segments_);
        // The lambda refers to the watch itself, which is declared before the job and so outlives
        // it.
        job.locate_segment = [&watch = *watch](std::uint32_t folder, const sevenz::FolderSegment& planned) {
            return watch.locate(folder, planned);
        };
        job.folders_first = folders_first_;
        // The hooks have to be in place before decode_entries starts, as its tasks call them.
        if (holes_) {
            holes_->planned(plan);
            holes_->watching(watch.get());
            job.task_source = [holes = holes_](std::uint32_t folder, const sevenz::FolderSegment& located) {
                return holes->task_source(folder, located);
            };
            job.file_checked = [holes = holes_](std::size_t entry) { holes->file_checked(entry); };
        }
        // The watch is not asked once it goes.
        struct Unhook {
            // Locals are destroyed in reverse order, so this runs before watch goes, on the error
            // return as well as on success. Declared above watch, it would leave holes_ with a
            // dangling pointer for a moment.
            CacheHoles* holes;
            ~Unhook() {
                if (holes) holes->watching(nullptr);
            }
        } unhook{holes_};
        auto decoded = decode_entries(job);
        if (!decoded) return std::unexpected(std::move(decoded).error());
        if (holes_) {
            // The install record's segments, from the scan: the file can no
            // longer be scanned once its bytes are given back.
            found_.clear();
            // All or nothing: one folder whose segments are unknown empties found_, because a
            // partial list would no longer line up with the folder indexes. The unpack itself
            // still counts as a success.
            for (std::uint32_t f = 0; f < open_.header.folders.size(); ++f) {
                auto segments = watch->segments(f);
                if (!segments) {
                    logging::install_log().info("{:#}", segments.error());
                    found_.clear();
                    break;
                }
                found_.push_back(std::move(*segments));
            }
        }
        return {};
    }

    // The segments of every folder as the scan found them (with giving back
    // only); empty when they are not all known.
    std::vector<std::vector<sevenz::FolderSegment>> found_;

private:
    const ArrivingArchive& archive_;
    const JobControl control_;
    const std::vector<std::uint32_t> folders_first_;
    CacheHoles* const holes_;  // null: the archive keeps its bytes
    const std::vector<ScanSeed> seeds_;
    sevenz::OpenArchive open_;
    ArchiveListing listing_;
    std::vector<Result<std::vector<sevenz::FolderSegment>>> segments_;
};

}  // namespace

namespace {

// What an earlier attempt whose archive gave back its used bytes leaves
// this one: the files kept whole (each still there at its size), the holes
// the file still has, the restarts its scan found. Nothing when there is no
// record of it, or it is not of this archive or does not hold up.
Continued continued_from_record(const sevenz::Header& header, const fs::path& archive, const ResumeRecord& held,
                                const fs::path& install_dir) {
    // Each early return below hands this back empty, which means starting afresh. None of them is
    // an error for the caller.
    Continued continued;
    auto read = read_holes_record(archive);
    if (!read || !*read) {
        if (!read) logging::install_log().warn("{:#}", read.error());
        return continued;
    }
    const HolesRecord& record = **read;
    // The size alone does not tell two archives apart, so the first bytes of the file are compared
    // too. That needs the held prefix to reach over them, hence the check of held.length.
    if (record.size != held.size || held.length < record.start.size()) return continued;
    if (auto file = platform::open_while_written(archive)) {
        std::array<std::uint8_t, 32> start{};
        auto got = platform::read_at(*file, 0, start);
        if (!got || *got != start.size() || start != record.start) return continued;
    } else {
        return continued;
    }
    const ArchiveListing listing = list_header(header);
    const UnpackPlan plan = plan_unpack(listing);
    continued.kept.assign(plan.entries.size(), false);
    std::size_t kept = 0;
    // The ranges are half-open indexes into plan.entries, so they mean something only for the plan
    // of this same header. An end beyond the plan is cut off.
    for (const HoleRange& range : record.checked) {
        for (std::uint64_t i = range.begin; i < range.end && i < plan.entries.size(); ++i) {
            const PlannedEntry& planned = plan.entries[i];
            if (planned.action != EntryAction::Write || planned.entry->size == 0) continue;
            std::error_code ec;
            const fs::path target = install_dir / planned.target();
            // symlink_status does not follow a link, so a link standing in the file's place is not
            // taken for the file. A missing file or one of another size is not kept and will be
            // written again.
            if (!fs::is_regular_file(fs::symlink_status(target, ec)) || fs::file_size(target, ec) != planned.entry->size)
                continue;
            continued.kept[i] = true;
            ++kept;
        }
    }
    // Folders none of whose files is to be written again are not scanned.
    continued.scan.resize(header.folders.size());
    // One file still to be written is enough to have its whole folder scanned. With three files in
    // a folder, two kept and one missing, writes is true and skip false; with all three kept, skip
    // is true.
    std::vector<bool> writes(header.folders.size(), false);
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const PlannedEntry& planned = plan.entries[i];
        if (planned.action == EntryAction::Write && planned.entry->size > 0 && !continued.kept[i] &&
            planned.entry->folder < writes.size())
            writes[planned.entry->folder] = true;
    }
    for (std::uint32_t f = 0; f < header.folders.size(); ++f) continued.scan[f].skip = !writes[f];
    for (const ScanRestart& r : record.restarts) {
        if (r.folder < continued.scan.size()) continued.scan[r.folder].restarts.emplace(r.output, r.packed);
    }
    // The holes the download does not fill again.
    const ByteRanges in_file = held_ranges(held);
    // A hole counts only if the held ranges cover all of it. With bytes 0-150 held, a hole at
    // 100-200 is dropped, because the download writes there again.
    for (const HoleRange& hole : record.punched) {
        if (in_file.covers(hole.begin, hole.end)) continued.holes.punched.push_back(hole);
    }
    continued.holes.restarts = record.restarts;
    // Rebuilt from kept and not copied from the record, so files that failed the check on disk
    // drop out. Entry 7 becomes the range 7-8.
    for (std::size_t i = 0; i < continued.kept.size(); ++i) {
        if (continued.kept[i]) continued.holes.checked.push_back({i, i + 1});
    }
    logging::install_log().info("continuing the unpack: {} files kept whole from the earlier attempt", kept);
    return continued;
}

}  // namespace

bool unpacks_behind_download(const sevenz::Header& header) { return sevenz::every_folder_decodes(header); }

// One pass finds the largest task, the runner-up and the folder that comes first in the file. The
// result is empty without folders or when no task has any output.
std::vector<std::uint32_t> folders_fetched_first(const sevenz::Header& header) {
    const std::uint32_t folders = static_cast<std::uint32_t>(header.folders.size());
    std::optional<std::uint32_t> longest;  // the folder of the largest task
    std::uint64_t largest = 0;
    std::uint64_t runner_up = 0;
    bool longest_alone = false;  // the folder is planned as that one task
    std::optional<std::uint32_t> first_in_file;
    for (std::uint32_t f = 0; f < folders; ++f) {
        if (!first_in_file ||
            sevenz::folder_packed_offset(header, f) < sevenz::folder_packed_offset(header, *first_in_file)) {
            first_in_file = f;
        }
        const std::vector<sevenz::FolderSegment> tasks = planned_segments(header, f);
        for (const sevenz::FolderSegment& task : tasks) {
            const std::uint64_t output = task.end - task.begin;
            // A tie has to end up in runner_up, which the strict comparison sees to. Outputs of
            // 40, 100 and 100 give largest 100 with runner-up 40, then runner-up 100, and the
            // equal pair makes the function return nothing.
            if (output > largest) {
                runner_up = largest;
                largest = output;
                longest = f;
                // A folder split into several tasks can already decode in parallel, so its largest
                // task does not qualify it.
                longest_alone = tasks.size() == 1;
            } else if (output > runner_up) {
                runner_up = output;
            }
        }
    }
    if (!longest || !longest_alone || largest == runner_up || longest == first_in_file) return {};
    return {*longest};
}

UnpackBehind::UnpackBehind(const fs::path& archive, std::uint64_t size, const JobControl& control, ProgressSink& sink)
    : archive_(archive, size, control), sink_(sink) {
    EventChannel channel = make_event_channel();
    held_ = std::move(channel.receiver);
    // The callback captures this, so the object must stay at one address; start() keeps it behind
    // a unique_ptr.
    own_sink_.emplace(std::move(channel.sender), [this] { relay(); });
}

std::unique_ptr<UnpackBehind> UnpackBehind::start(const sevenz::Header& header, const ResumeRecord& held,
                                                  const fs::path& archive, const fs::path& install_dir,
                                                  const JobControl& control, ProgressSink& sink, UnpackOptions options,
                                                  const fs::path& owned_root, std::uint64_t window) {
    if (!unpacks_behind_download(header)) {
        logging::install_log().info("the archive needs another reader; unpacking it once downloaded");
        return nullptr;
    }
    std::unique_ptr<UnpackBehind> behind(new UnpackBehind(archive, held.size, control, sink));
    Continued continued;
    if (window > 0) continued = continued_from_record(header, archive, held, install_dir);
    // Copied into the options here, before the thread's lambda takes its own copy of them.
    options.kept = continued.kept;
    if (window > 0) {
        behind->folders_ = header;
        std::vector<sevenz::Entry>().swap(behind->folders_.entries);
        auto holes = CacheHoles::start(behind->folders_, behind->archive_, owned_root, window, control,
                                       std::move(continued.holes));
        if (holes) {
            behind->holes_ = std::move(*holes);
            // The room was asked for the client and the window alone.
            options.room_checked = true;
            logging::install_log().info("giving back the archive's space as it is unpacked, {} bytes ahead at most",
                                        window);
        } else {
            // The download asked for less room than the whole archive needs:
            // it ends where the disk does, and says so.
            logging::install_log().warn("{:#}; the archive keeps its space", holes.error());
        }
    }
    // What the file holds already: nothing waits for it.
    auto held_already = [&](std::uint64_t begin, std::uint64_t end) {
        behind->archive_.written(begin, end);
        if (behind->holes_) behind->holes_->written(begin, end, false);
    };
    // The held prefix and the separate ranges are reported before the thread exists, so the unpack
    // finds them from its start. holes_ must be set by now, or it would miss them.
    held_already(0, held.length);
    for (const HeldRange& range : held.also) held_already(range.begin, range.end);
    std::vector<std::uint32_t> first = folders_fetched_first(header);
    for (std::uint32_t f : first) {
        const std::uint64_t begin = sevenz::folder_packed_offset(header, f);
        // A folder at offset 5000 with 300 packed bytes gives the half-open range 5000-5300.
        behind->fetch_first_.push_back({begin, begin + sevenz::folder_packed_size(header, f)});
        logging::install_log().info("fetching folder {} (bytes {}-{}) before the rest of the body", f, begin,
                                    behind->fetch_first_.back().end);
    }
    // start() returns while the thread runs, so header, paths and options are captured by value.
    // Only self is a bare pointer; the destructor joins the thread before the members go.
    auto thread = platform::start_thread([self = behind.get(), header, install_dir, control, options, first,
                                          seeds = std::move(continued.scan)] {
        ReaderBehind reader(header, self->archive_, control, first, self->holes_.get(), seeds);
        ProgressEvents unpacking(*self->own_sink_, ProgressPhase::Unpacking);
        self->result_ = unpack_with_reader(reader, install_dir, control, unpacking, options);
        self->segments_ = std::move(reader.found_);
        // An unpack that ended uses no more bytes: the download waits no more.
        if (self->holes_) self->holes_->stop_waits();
        // Stored last, with release: whoever reads true with acquire also sees result_ and
        // segments_ complete.
        self->ended_.store(true, std::memory_order_release);
    });
    if (!thread) {
        logging::install_log().warn("cannot start the unpack behind the download: {:#}", thread.error());
        return nullptr;
    }
    behind->thread_ = std::move(*thread);
    logging::install_log().info("unpacking behind the download, from byte {} of {}", held.length, held.size);
    return behind;
}

UnpackBehind::~UnpackBehind() {
    if (holes_) holes_->stop_waits();
    if (thread_.joinable()) {
        // Without this the unpack could wait for bytes that no longer come, and the join would
        // never return. After finish() the thread is no longer joinable and this is skipped.
        archive_.fail(Error("the download was abandoned"));
        thread_.join();
    }
}

void UnpackBehind::relay() {
    InstallEvent event;
    while (held_.try_receive(event) == EventReceiver::Status::Received) {
        const auto* unpacking = std::get_if<Unpacking>(&event);
        if (unpacking == nullptr) continue;
        unpacked_.store(unpacking->done);
        // Recording the event and deciding whether to pass it on happen under one lock. finish()
        // switches passing_ under the same lock, so an event is either stored before the switch
        // and sent from there, or sent here after it.
        MutexLock lock(mutex_);
        last_ = *unpacking;
        if (passing_) sink_.send(*unpacking);
    }
}

Result<> UnpackBehind::finish(const Result<>& downloaded) {
    if (holes_) holes_->stop_waits();
    if (downloaded) {
        archive_.complete();
        // The lock ends with this block. Held across the join below, it would block relay() on the
        // unpack thread and neither would go on.
        MutexLock lock(mutex_);
        passing_ = true;
        // The bar goes on from what is unpacked already, unless the unpack
        // has failed (it is done again from the whole file).
        const bool failed = ended_.load(std::memory_order_acquire) && !result_;
        if (last_ && !failed) sink_.send(*last_);
    } else {
        archive_.fail(downloaded.error());
    }
    if (thread_.joinable()) thread_.join();
    if (holes_) {
        // After the join, so that no decode task is still using the holes.
        holes_->finish();
        logging::install_log().info("the archive held at most {} bytes the unpack had not used{}",
                                    holes_->peak_held(), holes_->gave_back() ? "" : "; none was given back");
    }
    // Only a success is turned into a failure, as it belongs to the archive from before the
    // restart. An unpack that failed keeps its own error.
    if (restarted_ && result_) return fail(std::string(ARCHIVE_CHANGED_TEXT));
    return result_;
}

}  // namespace launcher
