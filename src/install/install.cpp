#include "install/install.h"

#include <memory>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "record/dropped_files.h"
#include "install/cache_holes.h"
#include "install/holes_record.h"
#include "sevenz/archive.h"
#include "install/flush_files.h"
#include "install/folder_lock.h"
#include "install/own_files.h"
#include "install/staged_files.h"
#include "job/disk_space.h"
#include "job/progress_events.h"
#include "unpack/game_files.h"
#include "unpack/unpack_mark.h"
#include "unpack/reader_7z.h"
#include "unpack/unpack_plan.h"
#include "record/install_record.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// The install folder and the cache folder in it, made when missing.
Result<> make_install_folders(const fs::path& install_dir) {
    std::error_code ec;
    fs::create_directories(install_dir, ec);
    if (ec) return with_context(fs_error(ec), fmt::format("cannot create {}", display_path(install_dir)));
    // A link in the cache folder's place is replaced, never followed.
    TRY(platform::make_folders_below(install_dir, cache_dir_path(install_dir)));
    return {};
}

// From the unpack's first write until the mark is gone again the folder
// does not count as installed: an unpack cut short leaves files that only
// look like a game. An unpack that fails before writing (an archive that
// cannot be read, a disk too small) leaves an earlier installation as it
// was, playable.
UnpackOptions unpack_under_mark(const fs::path& install_dir) {
    UnpackOptions unpack;
    // An archive without the game writes nothing: no files that look like
    // an install, no record.
    unpack.require_game = true;
    // The install record of the earlier archive goes with the mark: it
    // would describe files this unpack replaces. The mark names the files
    // the unpack is to write, for the job that finishes under it.
    unpack.before_writing = [install_dir](const UnpackPlan& plan) -> Result<> {
        TRY(mark_unpack_started(install_dir, plan.file_targets()));
        return remove_install_record(install_dir);
    };
    return unpack;
}

// The same into the staging folder: no mark and no record removed until the
// client moves into place.
UnpackOptions unpack_staged() {
    UnpackOptions unpack;
    unpack.require_game = true;
    return unpack;
}

// The client's bytes an unpack of `header` into `unpack_dir` still adds to
// the disk: each file's size less what the volume already holds for a file
// of an earlier attempt at its place, which the unpack writes over.
std::uint64_t unpacked_still_to_write(const sevenz::Header& header, const fs::path& unpack_dir) {
    const ArchiveListing listing = list_header(header);
    const UnpackPlan plan = plan_unpack(listing);
    std::uint64_t sum = 0;
    for (const PlannedEntry& planned : plan.entries) {
        if (planned.action != EntryAction::Write) continue;
        const std::uint64_t size = planned.entry->size;
        std::uint64_t there = 0;
        const fs::path target = unpack_dir / planned.target();
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(target, ec))) {
            if (auto file = platform::open_for_reading(target)) there = platform::allocated_size(*file).value_or(0);
        }
        sum += size - std::min(size, there);
    }
    return sum;
}

// What the job hears of its downloads: the archive's validator, for the
// record; and, of the first download only, what the unpack behind it needs.
// With ranges, the room for the unpacked client is checked with the
// download's, before its first byte; and the unpack runs behind the
// download from then on. Where the cache's volume gives back the space of
// punched bytes, the room asked for is the client's and a window of the
// archive (job/disk_space.h: HOLE_WINDOW_MIN, or more where there is room
// to spare), and the unpack gives back what it has used.
class DownloadWatch final : public DownloadObserver {
public:
    DownloadWatch(InstallJob& job, const fs::path& archive, const fs::path& unpack_dir, const UnpackOptions& unpack)
        : job_(job), archive_(archive), unpack_dir_(unpack_dir), unpack_(unpack) {
        origin_.url = job.url;
        origin_.urls = archive_urls(job);
    }

    void response(const ResponseHead& head) override { origin_.validator = validator_of(head); }

    std::optional<BodyRoom> body_room(const sevenz::Header& header, const ResumeRecord& held) override {
        window_ = 0;
        const std::uint64_t to_download = held.size - held_bytes(held);
        if (!may_unpack_behind(held) || !unpacks_behind_download(header)) return std::nullopt;
        if (!job_.may_give_back_space) return std::nullopt;
        if (!volume_gives_back_punched_space(job_.install_dir, hole_probe_path(archive_))) return std::nullopt;
        auto free = platform::free_space(job_.install_dir);
        if (!free) return std::nullopt;
        const std::uint64_t unpacked = unpacked_still_to_write(header, unpack_dir_);
        // Room to spare (past what the system keeps) lets the download run
        // further ahead; on a roomy disk it never waits.
        const std::uint64_t spare = *free > unpacked + SPACE_RESERVE ? *free - unpacked - SPACE_RESERVE : 0;
        const std::uint64_t window = std::min(to_download, std::max(job_.hole_window_min, spare));
        window_ = window;
        return BodyRoom{unpacked, window};
    }

    std::vector<HeldRange> header_read(const sevenz::Header& header, const ResumeRecord& held) override {
        std::vector<HeldRange> first;
        if (!may_unpack_behind(held)) return first;
        behind_ = UnpackBehind::start(header, held, archive_, unpack_dir_, job_.control, job_.sink, unpack_,
                                      job_.install_dir, window_);
        if (behind_) first = behind_->fetch_first();
        return first;
    }
    void written(std::uint64_t begin, std::uint64_t end) override {
        if (behind_) behind_->written(begin, end);
    }
    void restarted() override {
        if (behind_) behind_->restart();
    }

    // The first download is over, with `downloaded`: true when the unpack
    // behind it has unpacked the whole archive. No unpack runs behind a
    // later download.
    bool unpacked_behind(const Result<>& downloaded) {
        const bool first = may_unpack_behind_;
        may_unpack_behind_ = false;
        // An archive with holes that the download did not read the header of
        // (it was whole already): only the unpack that knows the holes reads it.
        if (!behind_ && first && downloaded && archive_has_holes(archive_)) start_behind_whole_archive();
        if (!behind_) return false;
        // A failed download stops the unpack at what it wrote, under the
        // mark; an unpack that failed behind a whole download (a restart
        // where the plan expected none, a piece that changed) is done again
        // from the whole file, as without ranges.
        auto behind_result = behind_->finish(downloaded);
        gave_back_ = gave_back_ || behind_->gave_back();
        segments_ = behind_->segments();
        behind_.reset();
        if (downloaded && behind_result) return true;
        if (downloaded && !job_.control.cancelled()) {
            logging::install_log().info("{:#}; unpacking the downloaded archive again", behind_result.error());
        }
        return false;
    }

    // Whether the unpack behind the download gave back some of the archive's
    // bytes: the file is then no archive to unpack whole.
    bool gave_back() const { return gave_back_; }
    // The segments the unpack behind the download found, for the install
    // record of such an archive; null when the record scans the file.
    const std::vector<std::vector<sevenz::FolderSegment>>* segments() const {
        return gave_back_ && !segments_.empty() ? &segments_ : nullptr;
    }

    // Where the archive came from, as the last download that succeeded
    // (whose report is `report`) heard it.
    ArchiveOrigin origin(const DownloadReport& report) const {
        ArchiveOrigin origin = origin_;
        if (!report.url.empty()) origin.url = report.url;
        return origin;
    }

private:
    // The unpack may run behind the download: the first one, with enough
    // of the body still to come, or a download that continues an archive
    // with holes, which no other unpack reads.
    bool may_unpack_behind(const ResumeRecord& held) const {
        if (!may_unpack_behind_) return false;
        return held.size - held_bytes(held) >= job_.unpack_behind_from || archive_has_holes(archive_);
    }

    void start_behind_whole_archive() {
        gave_back_ = true;  // unless the unpack below runs and succeeds, the archive comes again
        auto source = sevenz::FileSource::open(archive_);
        if (!source) return;
        auto header = sevenz::read_header(**source);
        if (!header) {
            logging::install_log().info("cannot read the header of {}: {:#}", display_path(archive_), header.error());
            return;
        }
        const std::uint64_t size = (*source)->size();
        ResumeRecord whole{job_.url, size, {}, size};
        behind_ = UnpackBehind::start(*header, whole, archive_, unpack_dir_, job_.control, job_.sink, unpack_,
                                      job_.install_dir, size);
    }

    InstallJob& job_;
    const fs::path& archive_;
    const fs::path& unpack_dir_;
    const UnpackOptions& unpack_;
    ArchiveOrigin origin_;
    bool may_unpack_behind_ = true;
    std::uint64_t window_ = 0;  // with giving back, the most of the archive on the disk at once
    bool gave_back_ = false;
    std::vector<std::vector<sevenz::FolderSegment>> segments_;
    std::unique_ptr<UnpackBehind> behind_;
};

// The download of the job's archive into the cache, its Downloading events
// at the pace of the download's clock.
Result<> download_to_cache(InstallJob& job, const fs::path& archive, const DownloadOptions& options,
                           DownloadReport* report = nullptr) {
    ProgressEvents downloading(job.sink, ProgressPhase::Downloading, options.progress_clock);
    return download_archive(job.url, archive, job.control, downloading, options, report);
}

Result<> unpack_from_cache(InstallJob& job, const fs::path& archive, const fs::path& unpack_dir,
                           const UnpackOptions& unpack) {
    ProgressEvents unpacking(job.sink, ProgressPhase::Unpacking);
    return unpack_archive(archive, unpack_dir, job.control, unpacking, unpack);
}

// The archive in the cache begun anew: its record and file go, and it is
// downloaded again from its first byte.
Result<> download_again(InstallJob& job, const fs::path& archive, const DownloadOptions& download,
                        DownloadReport& report) {
    forget_download_record(archive, job.install_dir);
    (void)platform::remove_below(job.install_dir, archive);
    remove_holes_mark(archive, job.install_dir);
    TRY(download_to_cache(job, archive, download, &report));
    return job.control.check();
}

// `held` without the bytes of `gone`, in as many ranges as a record holds:
// where they would be more, the smallest pieces held are left out too (and
// fetched again).
ResumeRecord without_ranges(ResumeRecord held, const std::vector<HoleRange>& gone) {
    ByteRanges missing;
    for (const HoleRange& r : gone) missing.add(r.begin, r.end);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;
    const ByteRanges in_file = held_ranges(held);
    for (auto [begin, end] : in_file.ranges()) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
        missing.add_missing(begin, end, kept);
        pieces.insert(pieces.end(), kept.begin(), kept.end());
    }
    while (pieces.size() > MAX_RECORD_RANGES + 1) {
        auto smallest = std::min_element(pieces.begin() + 1, pieces.end(), [](const auto& a, const auto& b) {
            return a.second - a.first < b.second - b.first;
        });
        pieces.erase(smallest);
    }
    held.length = 0;
    held.also.clear();
    for (auto [begin, end] : pieces) {
        if (begin == 0) {
            held.length = end;
        } else {
            held.also.push_back({begin, end});
        }
    }
    return held;
}

// A partial archive some of whose used bytes an earlier attempt gave back
// (its holes record there): the download goes on where it got to, and
// fetches again the holes that a continued unpack reads (the record's
// refetch); the other holes stay, and the files it kept whole are not
// written again (unpack_behind.cpp). A record that does not hold up, or is
// of another archive than the download's, begins the archive again.
Result<> continue_given_back_archive(const InstallJob& job, const fs::path& archive) {
    if (!archive_has_holes(archive)) return {};
    auto begin_again = [&](const std::string& why) -> Result<> {
        logging::install_log().info("{}; downloading the archive again from its first byte", why);
        forget_download_record(archive, job.install_dir);
        if (auto removed = platform::remove_below(job.install_dir, archive); !removed)
            return with_context(std::move(removed).error(), fmt::format("cannot remove {}", display_path(archive)));
        remove_holes_mark(archive, job.install_dir);
        return {};
    };
    auto holes = read_holes_record(archive);
    if (!holes) return begin_again(fmt::format("{:#}", holes.error()));
    if (!*holes) return {};
    auto held = read_resume_record(resume_record_path(archive));
    if (!held || !*held) return begin_again("the earlier download gave back bytes it had unpacked and left no record");
    if ((*held)->size != (*holes)->size || (*held)->length < (*holes)->start.size())
        return begin_again("the record of the given-back bytes is of another archive");
    {
        auto file = platform::open_for_reading(archive);
        std::array<std::uint8_t, 32> start{};
        auto got = file ? platform::read_at(*file, 0, start) : Result<std::size_t>(0);
        if (!got || *got != start.size() || start != (*holes)->start)
            return begin_again("the record of the given-back bytes is of another archive");
    }
    const ResumeRecord fewer = without_ranges(**held, (*holes)->refetch);
    TRY(write_resume_record(resume_record_path(archive), fewer, job.install_dir));
    logging::install_log().info("fetching again {} bytes an earlier attempt gave back", held_bytes(**held) - held_bytes(fewer));
    return {};
}

// The downloaded archive unpacked. A continued download may have joined a
// bad piece (a file damaged while the launcher was away, a server that
// changed its bytes but not their version). Once, the archive comes again
// whole: a bad partial file never makes every Retry fail.
Result<> unpack_or_download_again(InstallJob& job, const fs::path& archive, const fs::path& unpack_dir,
                                  const UnpackOptions& unpack, const DownloadOptions& download,
                                  DownloadReport& report) {
    auto unpacked = unpack_from_cache(job, archive, unpack_dir, unpack);
    if (unpacked || !report.pieced || job.control.cancelled() || unpacked.error().is(ErrorKind::NoSpace)) return unpacked;
    logging::install_log().warn("{:#}; downloading the archive again from its first byte", unpacked.error());
    TRY(download_again(job, archive, download, report));
    return unpack_from_cache(job, archive, unpack_dir, unpack);
}

// Written before the mark goes, so an installed folder has the record of
// what it holds; one that cannot be written costs verify and repair their
// record, not the player the game. The files an update's record named, and
// those an unpack under the mark began of another version, that the new
// archive has no more go first, and every file is flushed to disk before
// the record and the mark say the folder is whole.
Result<> finish_unpack(Result<InstallRecord> record, const fs::path& archive, const fs::path& install_dir,
                       const InstallRecord* replaced) {
    if (record && replaced) remove_dropped(install_dir, dropped_files(record->header, *replaced));
    if (record) remove_dropped(install_dir, files_not_in(record->header, files_named_by_unpack_mark(install_dir)));
    TRY(flush_client_files(install_dir));
    auto kept = record ? write_install_record(install_dir, *record)
                       : Result<>(with_context(std::move(record).error(),
                                               fmt::format("cannot make the install record of {}", display_path(archive))));
    if (!kept) logging::install_log().warn("{:#}; verify needs a new install", kept.error());
    return mark_unpack_finished(install_dir);
}

// The archive and its record go; the cache folder only when nothing else
// is in it.
void clear_cache(const fs::path& install_dir) {
    const fs::path archive = cache_archive_path(install_dir);
    forget_download_record(archive, install_dir);
    (void)platform::remove_below(install_dir, archive);
    remove_holes_mark(archive, install_dir);
    discard_staging(install_dir);
    (void)platform::remove_empty_folder_below(install_dir, cache_dir_path(install_dir));
}

// An archive without the game unpacks fine and still leaves nothing to
// play: that is no install, whatever else it held.
Result<> check_game_is_there(const fs::path& install_dir) {
    if (!find_game_exe(install_dir))
        return fail(fmt::format("the client holds no {}; nothing to play", GAME_EXE_RELATIVE));
    return {};
}

// The new client unpacked into the staging folder moved into place: the
// older client and its record go only now, under the mark.
Result<> place_staged_client(const fs::path& install_dir, const Result<InstallRecord>& record) {
    if (!record) return with_context(record.error(), "cannot read the unpacked archive's header");
    const ArchiveListing listing = list_header(record->header);
    const UnpackPlan plan = plan_unpack(listing);
    TRY(mark_unpack_started(install_dir, plan.file_targets()));
    TRY(remove_install_record(install_dir));
    return move_staged_into_place(install_dir, plan);
}

// The staging folder goes with a job that did not move it into place.
class StagingCleanup {
public:
    explicit StagingCleanup(const fs::path& install_dir) : install_dir_(install_dir) {}
    ~StagingCleanup() {
        if (!install_dir_.empty()) discard_staging(install_dir_);
    }
    StagingCleanup(const StagingCleanup&) = delete;
    StagingCleanup& operator=(const StagingCleanup&) = delete;

private:
    const fs::path install_dir_;
};

}  // namespace

Result<> install_steps(InstallJob& job, const InstallRecord* replaced) {
    TRY(refuse_unplain_own_files(job.install_dir));
    TRY(make_install_folders(job.install_dir));
    const fs::path archive = cache_archive_path(job.install_dir);
    // Parts a repair or update kept are of no use to a whole download, which
    // writes the file anew.
    TRY(remove_resume_record(parts_record_path(archive), job.install_dir));
    TRY(continue_given_back_archive(job, archive));
    // An update that turned into a whole install unpacks into the staging
    // folder: until the new client has unpacked whole, the older one stays
    // playable beside it.
    const bool staged = replaced != nullptr;
    const fs::path unpack_dir = staged ? TRY(begin_staging(job.install_dir)) : job.install_dir;
    StagingCleanup cleanup(staged ? job.install_dir : fs::path());
    const UnpackOptions unpack = staged ? unpack_staged() : unpack_under_mark(job.install_dir);

    DownloadWatch watch(job, archive, unpack_dir, unpack);
    DownloadOptions download = job.download;
    download.unpack_into = job.install_dir;
    download.owned_root = job.install_dir;
    download.observer = &watch;
    DownloadReport report;
    auto downloaded = download_to_cache(job, archive, download, &report);
    const bool unpacked_behind = watch.unpacked_behind(downloaded);
    TRY(std::move(downloaded));
    TRY(job.control.check());

    if (!unpacked_behind && watch.gave_back()) {
        // The unpack behind the download failed after it had given back
        // bytes of the archive (a part that decodes otherwise than planned):
        // the archive comes again whole, and is unpacked as without ranges.
        logging::install_log().info("downloading the archive again whole, to unpack it once it is there");
        TRY(download_again(job, archive, download, report));
        TRY(unpack_from_cache(job, archive, unpack_dir, unpack));
    } else if (!unpacked_behind) {
        TRY(unpack_or_download_again(job, archive, unpack_dir, unpack, download, report));
    }
    auto record = record_archive(archive, watch.origin(report), unpacked_behind ? watch.segments() : nullptr);
    if (staged) TRY(place_staged_client(job.install_dir, record));
    TRY(finish_unpack(std::move(record), archive, job.install_dir, replaced));
    clear_cache(job.install_dir);
    return check_game_is_there(job.install_dir);
}

std::vector<std::string> archive_urls(const InstallJob& job) {
    std::vector<std::string> urls{job.url};
    urls.insert(urls.end(), job.download.mirrors.begin(), job.download.mirrors.end());
    return urls;
}

InstallEvent outcome_event(const Result<>& result, const JobControl& control, std::string_view step) {
    if (result) return Done{};
    if (control.cancelled()) {
        logging::install_log().info("{} cancelled: {}", step, result.error());
        return Failed{std::string(CANCELLED_REPORT), ErrorKind::Cancelled};
    }
    logging::install_log().error("{} failed: {:#}", step, result.error());
    return Failed{result.error().chain(), result.error().kind(), result.error().shortage()};
}

namespace {

// The steps under the folder's lock, let go before the terminal event, so
// that a job started on hearing it finds the folder free. A job turned away
// by the lock touches nothing: the folder is the other job's.
Result<> locked_install(InstallJob& job) {
    FolderLock lock = TRY(lock_install_folder(job.install_dir));
    auto installed = install_steps(job);
    // A file that is no game client is of no use to a next attempt.
    if (!installed && installed.error().is(ErrorKind::NotAnArchive)) clear_cache(job.install_dir);
    // A job that ends before anything was kept in the cache (the first
    // request failed) leaves no empty cache folder behind; a partial archive
    // stays for the next attempt.
    if (!installed) {
        remove_cache_if_empty(cache_dir_path(job.install_dir));
    }
    return installed;
}

}  // namespace

void run_install(InstallJob job) {
    job.sink.send(Starting{});
    auto installed = locked_install(job);
    if (installed) logging::install_log().info("install complete");
    job.sink.send(outcome_event(installed, job.control, "install"));
}

void remove_cache_if_empty(const fs::path& cache) {
    // The cache lies in the install folder: a link there stays as it is.
    (void)platform::remove_empty_folder_below(cache.parent_path(), cache);
}

void spawn_job(InstallJob job, void (*body)(InstallJob), std::string_view what) {
    // The job lives on the heap so that it is still ours to report with if
    // the thread cannot be started.
    auto owned = std::make_unique<InstallJob>(std::move(job));
    InstallJob* handed_over = owned.get();
    auto worker = platform::start_thread([handed_over, body] {
        std::unique_ptr<InstallJob> mine(handed_over);
        body(std::move(*mine));
    });
    if (!worker) {
        std::string message = fmt::format("cannot start the {} worker: {:#}", what, worker.error());
        logging::install_log().error("{} failed: {}", what, message);
        owned->sink.send(Failed{std::move(message)});
        return;
    }
    owned.release();
    worker->detach();
}

void spawn_install(InstallJob job) { spawn_job(std::move(job), run_install, "install"); }

}  // namespace launcher
