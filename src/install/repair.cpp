// The repair job: the record, the archive's header by ranges, the compare,
// the plan of what to fetch, the fetches into a sparse copy of the archive in
// the cache folder, then under the unpack mark the files written from it by
// the parallel reader, the files the new archive dropped removed, the new
// record, the cache cleared. Whatever keeps it from mending in place (no
// record, another URL, no ranges, coders the own reader lacks, a fetched
// part whose files fail their CRC) makes it a full install.
#include "install/repair.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "job/disk_space.h"
#include "unpack/entry_name.h"
#include "unpack/game_files.h"
#include "record/install_compare.h"
#include "record/install_record.h"
#include "job/output_file.h"
#include "unpack/parallel_decode.h"
#include "record/part_fetch.h"
#include "unpack/reader_7z.h"
#include "net/resume_record.h"
#include "net/remote_archive.h"
#include "unpack/unpack_plan.h"
#include "record/update_plan.h"
#include "sevenz/decode.h"
#include "sevenz/header_bytes.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Why a repair became a full install: said in the log, not an error.
struct FullInstall {
    std::string why;
};

// A job's result: done in place, or a full install is wanted (why).
using Mended = std::variant<std::monostate, FullInstall>;

std::string key_of(const fs::path& target) {
    const std::u8string name = target.generic_u8string();
    return fold_case_as_windows(std::string(reinterpret_cast<const char*>(name.data()), name.size()));
}

// The files the record's install holds that the new header does not: they
// go, so that the tree is what a fresh install of the new archive leaves.
struct Dropped {
    std::vector<fs::path> files;
    std::vector<fs::path> folders;  // deepest first: removed when they are left empty
};

Dropped dropped_files(const sevenz::Header& header, const InstallRecord& record) {
    const ArchiveListing listing = list_header(header);
    const UnpackPlan plan = plan_unpack(listing);
    std::unordered_set<std::string> kept;
    for (const PlannedEntry& p : plan.entries) {
        if (p.action != EntryAction::Skip) kept.insert(key_of(p.target()));
    }
    const ArchiveListing was_listing = list_header(record.header);
    const UnpackPlan was = plan_unpack(was_listing);
    // The folders the new archive has, also those its files lie in.
    for (const PlannedEntry& p : plan.entries) {
        if (p.action == EntryAction::Skip) continue;
        for (fs::path folder = p.target().parent_path(); !folder.empty(); folder = folder.parent_path())
            kept.insert(key_of(folder));
    }
    Dropped dropped;
    std::unordered_set<std::string> seen;
    for (const PlannedEntry& p : was.entries) {
        if (p.action == EntryAction::Skip) continue;
        const fs::path target = p.target();
        if (p.action != EntryAction::MakeFolder && !kept.contains(key_of(target))) dropped.files.push_back(target);
        fs::path folder = p.action == EntryAction::MakeFolder ? target : target.parent_path();
        for (; !folder.empty(); folder = folder.parent_path()) {
            if (!kept.contains(key_of(folder)) && seen.insert(key_of(folder)).second) dropped.folders.push_back(folder);
        }
    }
    std::ranges::sort(dropped.folders, std::greater<>{}, [](const fs::path& f) {
        return std::distance(f.begin(), f.end());
    });
    return dropped;
}

// Everything a repair does in place, once it knows it can. Fails with the
// job's error; a decode that fails (not by cancel or a full disk) asks for
// a full install.
Result<Mended> mend(InstallJob& job, const InstallRecord& record, const RemoteArchive& remote,
                    const ArchiveOrigin& origin, const sevenz::Header& header, const sevenz::HeaderBytes& bytes) {
    const bool same = same_archive(bytes, record);
    logging::install_log().info("{} {} from the archive at {}", same ? "repairing" : "updating to a newer archive:",
                                display_path(job.install_dir), display_text(job.url));

    // The files as they are against the header.
    const std::uint64_t to_check = unpacked_total(header);
    job.sink.send(Checking{0, to_check});
    CompareOptions compare;
    compare.control = job.control;
    ProgressPace checking(PROGRESS_STEP, 0);
    compare.on_progress = [&](std::uint64_t done) {
        if (checking.due(done)) job.sink.send(Checking{std::min(done, to_check), to_check});
    };
    const std::vector<std::vector<sevenz::FolderSegment>> no_segments(header.folders.size());
    const InstallComparison found = TRY(compare_install(header, no_segments, job.install_dir, compare));
    job.sink.send(Checking{to_check, to_check});
    std::vector<bool> needed(header.entries.size(), false);
    std::uint64_t to_write = 0;
    for (const FileFinding& f : found.differing) {
        needed[f.entry] = true;
        to_write += f.expected_size;
    }
    const Dropped dropped = same ? Dropped{} : dropped_files(header, record);
    logging::install_log().info("{} of {} files differ ({} bytes)", found.differing.size(), found.files, to_write);
    if (found.differing.empty() && same) {
        logging::install_log().info("every file holds; nothing to fetch");
        return Mended{};
    }

    const UpdatePlan plan = plan_update(header, needed, &record, same);
    const std::uint64_t planned = planned_download(plan);
    logging::install_log().info("fetching about {} packed bytes of {}", planned, remote.size);
    TRY(check_free_space(job.install_dir, planned + to_write));

    const fs::path cache_dir = cache_dir_path(job.install_dir);
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec) return with_context(fs_error(ec), fmt::format("cannot create {}", display_path(cache_dir)));
    const fs::path cache_file = cache_archive_path(job.install_dir);
    // A repair marks the folder as not installed from its first fetch: its
    // files differ from the archive already, and one cut short leaves some
    // of them written. An update marks it from its first write, so that an
    // update that cannot fetch (the connection lost) leaves the intact
    // older client playable. Either way the record stays until the new one
    // replaces it: it describes an archive whose pieces a second attempt
    // still finds, and files that attempt compares anew.
    if (same) TRY(mark_unpack_started(job.install_dir));
    // A partial download there is of no use to this job and would be taken
    // for one later.
    forget_download_record(cache_file);
    std::unique_ptr<PartCache> cache =
        TRY(PartCache::create(cache_file, remote, job.control, job.download, &job.sink, planned));
    std::vector<Result<std::vector<sevenz::FolderSegment>>> segments;
    std::vector<std::vector<sevenz::FolderSegment>> recorded;
    for (const FolderUpdate& folder : plan.folders) {
        auto got = fetch_folder(header, folder, *cache);
        if (!got) {
            if (cache->transfer_failed() || job.control.cancelled()) return std::unexpected(std::move(got).error());
            // Bytes that came as asked for and are no LZMA2 stream.
            return Mended{FullInstall{fmt::format("the fetched parts are damaged ({:#})", got.error())}};
        }
        recorded.push_back(*got);
        segments.push_back(std::move(*got));
    }
    logging::install_log().info("fetched {} bytes of the archive", cache->fetched());
    TRY(job.control.check());

    if (!same) TRY(mark_unpack_started(job.install_dir));
    const ArchiveListing listing = list_header(header);
    UnpackPlan unpack = plan_unpack(listing);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < unpack.entries.size(); ++i) {
        PlannedEntry& p = unpack.entries[i];
        if (p.action == EntryAction::MakeFolder) {
            TRY(make_folders(job.install_dir / p.target()));
            continue;
        }
        const bool wanted = i < needed.size() && needed[i];
        if (p.action == EntryAction::CreateEmpty && wanted) {
            const fs::path target = job.install_dir / p.target();
            TRY(make_folders(target.parent_path()));
            // Whatever is in its place (a folder the player made) is not
            // ours to take away: the create fails and says so.
            if (auto created = platform::create_for_writing(target); !created)
                return std::unexpected(file_error(std::move(created).error(), target));
        } else if (p.action == EntryAction::Write && wanted) {
            total += p.entry->size;
            // A folder in a file's place (not a file the unpack can open).
            const fs::path target = job.install_dir / p.target();
            if (fs::is_directory(fs::symlink_status(target, ec))) fs::remove_all(target, ec);
            continue;
        }
        if (p.action == EntryAction::Write) p.action = EntryAction::Skip;
    }

    sevenz::OpenArchive archive;
    auto source = sevenz::FileSource::open(cache_file);
    if (!source) return std::unexpected(file_error(std::move(source).error(), cache_file));
    archive.source = std::move(*source);
    archive.header = header;
    std::vector<sevenz::Entry>().swap(archive.header.entries);
    ProgressPace pace(PROGRESS_STEP, 0);
    job.sink.send(Unpacking{0, total});
    DecodeJob decode;
    decode.archive = &archive;
    decode.plan = &unpack;
    decode.install_dir = job.install_dir;
    decode.control = job.control;
    decode.sink = &job.sink;
    decode.total = total;
    decode.pace = &pace;
    decode.segments = &segments;
    auto decoded = decode_entries(decode);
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
    job.sink.send(Unpacking{total, total});

    for (const fs::path& target : dropped.files) {
        const fs::path path = job.install_dir / target;
        if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
        logging::install_log().info("removing {}: the new archive has it no more", display_path(target));
        if (auto removed = platform::remove_file(path); !removed) logging::install_log().warn("{:#}", removed.error());
    }
    // Its folders too, once nothing is left in them (a player's file keeps its folder).
    for (const fs::path& folder : dropped.folders) {
        const fs::path path = job.install_dir / folder;
        if (fs::is_directory(fs::symlink_status(path, ec)) && fs::is_empty(path, ec) && !ec) fs::remove(path, ec);
    }

    InstallRecord fresh;
    fresh.origin = origin;
    fresh.header_bytes = bytes;
    fresh.segments = std::move(recorded);
    fresh.header = header;
    if (auto kept = write_install_record(job.install_dir, fresh); !kept) {
        logging::install_log().warn("{:#}; verify needs a new install", kept.error());
    }
    TRY(mark_unpack_finished(job.install_dir));
    archive.source.reset();
    cache.reset();
    fs::remove(cache_file, ec);
    fs::remove(cache_dir, ec);
    return Mended{};
}

Result<Mended> repair_steps(InstallJob& job) {
    auto read = read_install_record(job.install_dir);
    if (!read) return Mended{FullInstall{fmt::format("{:#}", read.error())}};
    if (!*read) return Mended{FullInstall{fmt::format("{} holds no install record", display_path(job.install_dir))}};
    const InstallRecord& record = **read;
    if (record.origin.url != job.url) {
        return Mended{FullInstall{fmt::format("the install came from {}", display_text(record.origin.url))}};
    }

    auto probed = TRY(probe_archive(job.url, job.download, job.control));
    if (auto* why = std::get_if<std::string>(&probed)) return Mended{FullInstall{*why}};
    const ArchiveProbe& probe = std::get<ArchiveProbe>(probed);
    const RemoteArchive& remote = probe.archive;
    const ArchiveOrigin origin{job.url, probe.validator};

    RemoteSource source(remote, probe.start, job.control, job.download);
    auto captured = sevenz::capture_header(source);
    TRY(job.control.check());
    if (!captured) return Mended{FullInstall{fmt::format("cannot read the archive's header: {:#}", captured.error())}};
    auto& [header, bytes] = *captured;
    logging::install_log().info("read the archive's header ({} bytes fetched)", source.fetched() + probe.start.size());
    if (!sevenz::every_folder_decodes(header)) return Mended{FullInstall{"the archive needs coders of libarchive"}};
    return mend(job, record, remote, origin, header, bytes);
}

}  // namespace

void run_repair(InstallJob job) {
    job.sink.send(Starting{});
    Result<> result;
    auto mended = repair_steps(job);
    if (!mended) {
        result = std::unexpected(std::move(mended).error());
    } else if (auto* full = std::get_if<FullInstall>(&*mended)) {
        logging::install_log().info("{}; installing the whole client", full->why);
        // The cache may hold a sparse copy of the archive: the install
        // downloads it anew.
        std::error_code ec;
        fs::remove(cache_archive_path(job.install_dir), ec);
        result = install_steps(job);
    } else if (!find_game_exe(job.install_dir)) {
        result = fail(fmt::format("the client holds no {}; nothing to play", GAME_EXE_RELATIVE));
    }
    if (!result) {
        std::error_code ec;
        const fs::path cache = cache_dir_path(job.install_dir);
        // The parts a repair fetched are of no use later (the next one
        // fetches what it then needs); a download that can be continued,
        // which has its record beside it, stays.
        const fs::path archive = cache_archive_path(job.install_dir);
        if (!fs::exists(resume_record_path(archive), ec)) fs::remove(archive, ec);
        remove_cache_if_empty(cache);
    }
    if (result) logging::install_log().info("repair complete");
    job.sink.send(outcome_event(result, job.control, "repair"));
}

void spawn_repair(InstallJob job) { spawn_job(std::move(job), run_repair, "repair"); }

}  // namespace launcher
