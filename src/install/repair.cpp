// The repair job: the record, the archive's header by ranges, the compare,
// the plan of what to fetch, the fetches into a sparse copy of the archive in
// the cache folder, then under the unpack mark the files written from it
// through the reader seam as an install writes them (the own reader over the
// copy, the unpack's plan narrowed to those files), the files the new archive
// dropped removed, the new record, the cache cleared. Whatever keeps it from
// mending in place (no record, another URL, no ranges, coders the own reader
// lacks, a fetched part whose files fail their CRC) makes it a full install.
#include "install/repair.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "record/dropped_files.h"
#include "install/cache_holes.h"
#include "install/flush_files.h"
#include "install/folder_lock.h"
#include "install/own_files.h"
#include "install/staged_files.h"
#include "job/disk_space.h"
#include "job/output_file.h"
#include "job/progress_events.h"
#include "net/range_transport.h"
#include "net/remote_archive.h"
#include "net/resume_record.h"
#include "record/install_compare.h"
#include "record/install_record.h"
#include "record/part_fetch.h"
#include "record/update_plan.h"
#include "sevenz/decode.h"
#include "sevenz/header_bytes.h"
#include "unpack/entry_name.h"
#include "unpack/game_files.h"
#include "unpack/parallel_decode.h"
#include "unpack/reader_7z.h"
#include "unpack/unpack.h"
#include "unpack/unpack_plan.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Why a repair became a full install: said in the log, not an error.
struct FullInstall {
    std::string why;
};

// A step's result: what it found, or that a full install is wanted (why).
template <class T>
using OrFullInstall = std::variant<T, FullInstall>;
// The job's result: done in place, or a full install is wanted.
using Mended = OrFullInstall<std::monostate>;

// Per folder of the archive, its segments.
using FolderSegments = std::vector<std::vector<sevenz::FolderSegment>>;

// The archive at the URL as the repair read it: by ranges, its header ahead.
struct RemoteHeader {
    RemoteArchive remote;
    ArchiveOrigin origin;
    sevenz::Header header;
    sevenz::HeaderBytes bytes;
};

// --- Before the fetch -----------------------------------------------------------

// The install's record, when the repair can start from it: one there, of
// this URL.
Result<OrFullInstall<InstallRecord>> record_to_mend(const InstallJob& job) {
    auto read = read_install_record(job.install_dir);
    if (!read) return FullInstall{fmt::format("{:#}", read.error())};
    if (!*read) return FullInstall{fmt::format("{} holds no install record", display_path(job.install_dir))};
    if (!same_archive_list((*read)->origin, archive_urls(job))) {
        return FullInstall{fmt::format("the install came from {}", display_text((*read)->origin.url))};
    }
    return std::move(**read);
}

// The archive at the job's URL and its header, read by ranges; a full
// install when the server sends no ranges or versions, or the header cannot
// be read.
Result<OrFullInstall<RemoteHeader>> read_remote_header(InstallJob& job) {
    // The first server of the list that answers is asked; the archive's
    // header is read from it and the parts fetched from it.
    const std::vector<std::string> urls = archive_urls(job);
    auto asked = probe_archive(urls.front(), job.download, job.control);
    std::size_t at = 0;
    while (!asked && is_transient(asked.error().kind()) && at + 1 < urls.size() && !job.control.cancelled()) {
        logging::install_log().info("{:#}; asking the mirror {}", asked.error(), display_text(urls[at + 1]));
        asked = probe_archive(urls[++at], job.download, job.control);
    }
    auto probed = TRY(std::move(asked));
    if (auto* why = std::get_if<std::string>(&probed)) return FullInstall{*why};
    const ArchiveProbe& probe = std::get<ArchiveProbe>(probed);

    RemoteSource source(probe.archive, probe.start, job.control, job.download);
    auto captured = sevenz::capture_header(source);
    TRY(job.control.check());
    if (!captured) return FullInstall{fmt::format("cannot read the archive's header: {:#}", captured.error())};
    logging::install_log().info("read the archive's header ({} bytes fetched)", source.fetched() + probe.start.size());
    return RemoteHeader{probe.archive, ArchiveOrigin{urls[at], probe.validator, urls}, std::move(captured->first),
                        std::move(captured->second)};
}

// The files as they are against the header, with Checking events while
// their CRCs are read.
Result<InstallComparison> compare_with_header(InstallJob& job, const sevenz::Header& header) {
    const std::uint64_t to_check = sevenz::unpacked_total(header);
    ProgressEvents checking(job.sink, ProgressPhase::Checking);
    checking.set_total(to_check);
    checking.show_completed(0);
    CompareOptions compare;
    compare.control = job.control;
    checking.begin_counting(0);
    compare.on_progress = [&checking](std::uint64_t done) { checking.set_completed(done); };
    const std::vector<std::vector<sevenz::FolderSegment>> no_segments(header.folders.size());
    InstallComparison found = TRY(compare_install(header, no_segments, job.install_dir, compare));
    checking.show_completed(to_check);
    return found;
}

// Per entry of the header: whether its file differs from the install.
std::vector<bool> differing_entries(const InstallComparison& found, std::size_t entries) {
    std::vector<bool> differing(entries, false);
    for (const FileFinding& f : found.differing) differing[f.entry] = true;
    return differing;
}

std::uint64_t bytes_to_write(const InstallComparison& found) {
    std::uint64_t sum = 0;
    for (const FileFinding& f : found.differing) sum += f.expected_size;
    return sum;
}

// --- The fetch -------------------------------------------------------------------

Result<> make_cache_folder(const fs::path& install_dir) {
    const fs::path cache_dir = cache_dir_path(install_dir);
    if (auto made = platform::make_folders_below(install_dir, cache_dir); !made)
        return with_context(std::move(made).error(), fmt::format("cannot create {}", display_path(cache_dir)));
    return {};
}

// The sparse copy of the archive in the cache folder: the one an earlier
// repair or update of this version left with its parts record, else new and
// empty; the bytes it fetches are shown on `fetching` against `planned`.
Result<std::unique_ptr<PartCache>> new_part_cache(InstallJob& job, const RemoteArchive& remote, std::uint64_t planned,
                                                  ProgressMeter& fetching) {
    const fs::path cache_file = cache_archive_path(job.install_dir);
    // A partial download there is of no use to this job and would be taken
    // for one later; so is the record of the bytes it gave back, which would
    // speak of the copy the repair makes in its place.
    forget_download_record(cache_file, job.install_dir);
    remove_holes_mark(cache_file, job.install_dir);
    return PartCache::resume_or_create(job.install_dir, cache_file, remote, job.control,
                                       std::make_shared<HttpsRanges>(job.download, job.control), &fetching, planned);
}

// Every folder's plan carried out: its needed pieces fetched into the copy,
// and its segments in the new archive found.
Result<OrFullInstall<FolderSegments>> fetch_parts(const sevenz::Header& header, const UpdatePlan& plan,
                                                  PartCache& cache, const JobControl& control) {
    auto got = fetch_plan(header, plan, cache);
    if (got) return std::move(*got);
    if (cache.transfer_failed() || control.cancelled()) return std::unexpected(std::move(got).error());
    // Bytes that came as asked for and are no LZMA2 stream.
    return FullInstall{fmt::format("the fetched parts are damaged ({:#})", got.error())};
}

// --- The unpack of the fetched parts ---------------------------------------------

// The entries the repair writes: the files that differ, and every folder of
// the archive (one the player removed is made again).
std::vector<bool> entries_to_write(const ArchiveListing& listing, const std::vector<bool>& differing) {
    std::vector<bool> wanted(listing.entries.size(), false);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        wanted[i] = (i < differing.size() && differing[i]) || listing.entries[i].kind == EntryKind::Folder;
    }
    return wanted;
}

// A folder in the place of a file the plan writes (not a file the decode
// can open) goes; the compare found it. One in the place of an empty file is
// not ours to take away: its create fails and says so.
void clear_folders_in_place_of_files(const UnpackPlan& plan, const fs::path& install_dir) {
    for (const PlannedEntry& planned : plan.entries) {
        if (planned.action != EntryAction::Write) continue;
        const fs::path target = install_dir / planned.target();
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(target, ec))) continue;
        if (auto removed = platform::remove_below(install_dir, target); !removed)
            logging::install_log().warn("{:#}", removed.error());
    }
}

DecodeRun decode_run(InstallJob& job, ProgressMeter& meter) {
    DecodeRun run;
    run.install_dir = job.install_dir;
    run.control = job.control;
    run.meter = &meter;
    run.memory_budget = UNPACK_MEMORY_BUDGET;
    return run;
}

// The files that differ written from the fetched parts with the steps of an
// install: the own reader over the sparse copy, the plan narrowed to them,
// its folders and empty files made, the decode. A decode that fails on
// what a full install would not meet again (the parts did not unpack) asks
// for one.
Result<Mended> unpack_fetched(InstallJob& job, const fs::path& copy, const sevenz::Header& header,
                              const FolderSegments& segments, const std::vector<bool>& differing,
                              const fs::path& into) {
    std::unique_ptr<Reader7z> reader = TRY(Reader7z::open_with_header(copy, header, segments));
    const UnpackPlan plan =
        narrow_plan(plan_unpack(reader->listing()), entries_to_write(reader->listing(), differing));
    clear_folders_in_place_of_files(plan, into);
    if (!TRY(make_plan_entries(plan, into, job.control))) {
        return std::unexpected(JobControl::cancelled_error());
    }

    ProgressEvents unpacking(job.sink, ProgressPhase::Unpacking);
    unpacking.set_total(plan.total);
    unpacking.begin_counting(0);
    unpacking.show_completed(0);
    DecodeRun run = decode_run(job, unpacking);
    run.install_dir = into;
    auto decoded = reader->decode(plan, run);
    TRY(job.control.check());
    if (!decoded) {
        // What a full install would meet again: the disk, a file the game
        // holds open, a folder that cannot be written.
        if (decoded.error().is(ErrorKind::NoSpace) || decoded.error().is(ErrorKind::FileInUse) ||
            decoded.error().is(ErrorKind::AccessDenied)) {
            return fail(fmt::format("unpacking failed: {:#}", decoded.error()), decoded.error().kind());
        }
        return Mended{FullInstall{fmt::format("the fetched parts did not unpack ({:#})", decoded.error())}};
    }
    unpacking.show_completed(plan.total);
    return Mended{};
}

// --- After the unpack --------------------------------------------------------------

// The record of the archive the folder now holds. A repair's old record
// still describes that archive, so one that cannot be replaced costs only
// a warning; an update's would name the older archive beside the newer
// files, so the update fails, under its mark, and the next repair, which
// finds the files whole, writes it.
Result<> write_new_record(const fs::path& install_dir, const RemoteHeader& at, FolderSegments segments, bool same) {
    InstallRecord fresh;
    fresh.origin = at.origin;
    fresh.header_bytes = at.bytes;
    fresh.segments = std::move(segments);
    fresh.header = at.header;
    auto kept = write_install_record(install_dir, fresh);
    if (kept || !same) return kept;
    logging::install_log().warn("{:#}; verify needs a new install", kept.error());
    return {};
}

// The update's new files, unpacked into the staging folder, moved into
// place under the mark, which names them.
Result<> move_update_into_place(const fs::path& install_dir, const sevenz::Header& header,
                                const std::vector<bool>& differing) {
    const ArchiveListing listing = list_header(header);
    const UnpackPlan plan = narrow_plan(plan_unpack(listing), entries_to_write(listing, differing));
    TRY(mark_unpack_started(install_dir, plan.file_targets()));
    return move_staged_into_place(install_dir, plan);
}

// The sparse copy and the cache folder go once the repair is done.
void remove_part_cache(std::unique_ptr<PartCache> cache, const fs::path& install_dir) {
    cache.reset();  // closes the file first
    (void)remove_resume_record(parts_record_path(cache_archive_path(install_dir)), install_dir);
    (void)platform::remove_below(install_dir, cache_archive_path(install_dir));
    discard_staging(install_dir);
    (void)platform::remove_empty_folder_below(install_dir, cache_dir_path(install_dir));
}

// --- The job -----------------------------------------------------------------------

// Everything a repair does in place, once it knows it can. Fails with the
// job's error; a fetch or a decode that fails (not by the connection, a
// cancel or a full disk) asks for a full install.
Result<Mended> mend(InstallJob& job, const InstallRecord& record, const RemoteHeader& at) {
    const bool same = same_archive(at.bytes, record);
    logging::install_log().info("{} {} from the archive at {}", same ? "repairing" : "updating to a newer archive:",
                                display_path(job.install_dir), display_text(job.url));

    const InstallComparison found = TRY(compare_with_header(job, at.header));
    const std::vector<bool> differing = differing_entries(found, at.header.entries.size());
    const std::uint64_t to_write = bytes_to_write(found);
    const DroppedFiles dropped = same ? DroppedFiles{} : dropped_files(at.header, record);
    logging::install_log().info("{} of {} files differ ({} bytes)", found.differing.size(), found.files, to_write);
    if (found.differing.empty() && same) {
        logging::install_log().info("every file holds; nothing to fetch");
        // A job killed after its last write (at the mark's removal, or once
        // the new record's temporary file was there) left the folder whole
        // but marked: without this no repair would ever unmark it.
        if (unfinished_job_left(job.install_dir)) TRY(clear_unfinished_job(job.install_dir, at.header));
        job.repaired = RepairReport{};
        return Mended{};
    }

    const UpdatePlan plan = plan_update(at.header, differing, &record, same);
    const std::uint64_t planned = planned_download(plan);
    logging::install_log().info("fetching about {} packed bytes of {}", planned, at.remote.size);
    TRY(check_free_space(job.install_dir, planned + to_write));
    TRY(make_cache_folder(job.install_dir));
    // A repair marks the folder as not installed from its first fetch: its
    // files differ from the archive already, and one cut short leaves some
    // of them written. An update marks it from the move of its staged files
    // into place, so that an update that cannot fetch (the connection lost)
    // or whose files do not unpack leaves the intact older client playable.
    // Either way the record stays until the new one replaces it: it
    // describes an archive whose pieces a second attempt still finds, and
    // files that attempt compares anew.
    if (same) TRY(mark_unpack_started(job.install_dir));
    ProgressEvents fetching(job.sink, ProgressPhase::Downloading);
    std::unique_ptr<PartCache> cache = TRY(new_part_cache(job, at.remote, planned, fetching));
    auto fetched = TRY(fetch_parts(at.header, plan, *cache, job.control));
    if (auto* full = std::get_if<FullInstall>(&fetched)) return Mended{std::move(*full)};
    FolderSegments& segments = std::get<FolderSegments>(fetched);
    logging::install_log().info("fetched {} bytes of the archive", cache->fetched());
    TRY(job.control.check());

    // An update's files are staged: until they all hold, the older client
    // and its record stay as they are.
    const fs::path into = same ? job.install_dir : TRY(begin_staging(job.install_dir));
    auto unpacked = unpack_fetched(job, cache->path(), at.header, segments, differing, into);
    if (!same && (!unpacked || std::holds_alternative<FullInstall>(*unpacked))) discard_staging(job.install_dir);
    if (!unpacked) return std::unexpected(std::move(unpacked).error());
    if (std::holds_alternative<FullInstall>(*unpacked)) return std::move(*unpacked);
    if (!same) TRY(move_update_into_place(job.install_dir, at.header, differing));
    remove_dropped(job.install_dir, dropped);
    remove_files_of_other_unpacks(job.install_dir, at.header);
    TRY(flush_client_files(job.install_dir));
    TRY(write_new_record(job.install_dir, at, std::move(segments), same));
    TRY(mark_unpack_finished(job.install_dir));
    job.repaired = RepairReport{found.differing.size(), cache->fetched()};
    remove_part_cache(std::move(cache), job.install_dir);
    return Mended{};
}

// The record, the archive's header, then the mend; a full install wherever
// one of them does not fit.
Result<Mended> repair_steps(InstallJob& job, std::optional<InstallRecord>& old) {
    auto record = TRY(record_to_mend(job));
    if (auto* full = std::get_if<FullInstall>(&record)) return Mended{std::move(*full)};
    old = std::get<InstallRecord>(record);
    auto remote = TRY(read_remote_header(job));
    if (auto* full = std::get_if<FullInstall>(&remote)) return Mended{std::move(*full)};
    const RemoteHeader& at = std::get<RemoteHeader>(remote);
    if (!sevenz::every_folder_decodes(at.header)) return Mended{FullInstall{"the archive needs coders of libarchive"}};
    return mend(job, std::get<InstallRecord>(record), at);
}

// The repair, or the full install it turns into; either way the folder
// must then hold the game.
Result<> repair_or_install(InstallJob& job) {
    TRY(refuse_unplain_own_files(job.install_dir));
    std::optional<InstallRecord> old;
    const Mended mended = TRY(repair_steps(job, old));
    if (auto* full = std::get_if<FullInstall>(&mended)) {
        logging::install_log().info("{}; installing the whole client", full->why);
        // The cache may hold a sparse copy of the archive: the install
        // downloads it anew.
        (void)remove_resume_record(parts_record_path(cache_archive_path(job.install_dir)), job.install_dir);
        (void)platform::remove_below(job.install_dir, cache_archive_path(job.install_dir));
        remove_holes_mark(cache_archive_path(job.install_dir), job.install_dir);
        // The older version's files the new archive dropped go as a
        // ranged update removes them.
        return install_steps(job, old ? &*old : nullptr);
    }
    if (!find_game_exe(job.install_dir)) {
        return fail(fmt::format("the client holds no {}; nothing to play", GAME_EXE_RELATIVE));
    }
    return {};
}

// After a failed repair: parts it fetched and recorded stay for the next one
// (of the same version: another one's are removed then), as does a download
// that can be continued, which has its record beside it; anything else there
// is of no use.
void remove_fetched_parts(const fs::path& install_dir) {
    std::error_code ec;
    const fs::path archive = cache_archive_path(install_dir);
    if (!fs::exists(fs::symlink_status(resume_record_path(archive), ec)) &&
        !fs::exists(fs::symlink_status(parts_record_path(archive), ec))) {
        (void)platform::remove_below(install_dir, archive);
        remove_holes_mark(archive, install_dir);
    }
    remove_cache_if_empty(cache_dir_path(install_dir));
}

// The repair under the folder's lock, let go before the terminal event; a
// job turned away by the lock touches nothing.
Result<> locked_repair(InstallJob& job) {
    FolderLock lock = TRY(lock_install_folder(job.install_dir));
    Result<> result = repair_or_install(job);
    if (result) {
        logging::install_log().info("repair complete");
    } else {
        remove_fetched_parts(job.install_dir);
    }
    return result;
}

}  // namespace

void run_repair(InstallJob job) {
    job.sink.send(Starting{});
    const Result<> result = locked_repair(job);
    InstallEvent end = outcome_event(result, job.control, "repair");
    if (auto* done = std::get_if<Done>(&end)) done->repaired = job.repaired;
    job.sink.send(std::move(end));
}

void spawn_repair(InstallJob job) { spawn_job(std::move(job), run_repair, "repair"); }

}  // namespace launcher
