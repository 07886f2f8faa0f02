// The repair job: the record, the archive's header by ranges, the compare,
// the plan of what to fetch, the fetches into a sparse copy of the archive in
// the cache folder, then under the unpack mark the files written from it by
// the parallel reader, the files the new archive dropped removed, the new
// record, the cache cleared. Whatever keeps it from mending in place (no
// record, another URL, no ranges, coders the own reader lacks, a fetched
// part whose files fail their CRC) makes it a full install.
#include "install/repair.h"

#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/paths.h"
#include "install/disk_space.h"
#include "install/entry_name.h"
#include "install/game_files.h"
#include "install/install_compare.h"
#include "install/install_record.h"
#include "install/output_file.h"
#include "install/parallel_unpack.h"
#include "install/part_fetch.h"
#include "install/reader_7z.h"
#include "install/remote_archive.h"
#include "install/unpack_plan.h"
#include "install/update_plan.h"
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

// The first request: the archive's start header by a range. Takes the head;
// a whole body (a server without ranges) is cut off at once.
class Probe final : public TransferSink {
public:
    explicit Probe(const std::string& url) : url_(url) {}
    Result<> begin(const ResponseHead& head) override {
        head_ = head;
        if (head.status != 206) return fail("the server does not serve byte ranges");
        archive_ = remote_archive_from(url_, head);
        if (!archive_) return fail("the server names no version of the archive");
        const ByteRange asked{0, std::min(PROBE_SIZE, archive_->size) - 1};
        if (!check_part(head, *archive_, asked)) {
            archive_.reset();
            return fail("the server does not serve the range asked for");
        }
        return {};
    }
    Result<> bytes(std::span<const char> data) override {
        if (start_.size() + data.size() > PROBE_SIZE) return fail("the server sent more than the range asked for");
        start_.insert(start_.end(), data.begin(), data.end());
        return {};
    }
    Result<> tick() override { return {}; }
    Result<> end() override { return {}; }

    const std::optional<RemoteArchive>& archive() const { return archive_; }
    const std::optional<ResponseHead>& head() const { return head_; }
    std::span<const std::uint8_t> start() const { return start_; }

private:
    std::string url_;
    std::optional<RemoteArchive> archive_;
    std::optional<ResponseHead> head_;
    std::vector<std::uint8_t> start_;
};

std::string key_of(const fs::path& target) {
    const std::u8string name = target.generic_u8string();
    return fold_case_as_windows(std::string(reinterpret_cast<const char*>(name.data()), name.size()));
}

// The files the record's install holds that the new header does not: they
// go, so that the tree is what a fresh install of the new archive leaves.
std::vector<fs::path> dropped_files(const sevenz::Header& header, const InstallRecord& record) {
    const ArchiveListing listing = list_header(header);
    const UnpackPlan plan = plan_unpack(listing);
    std::unordered_set<std::string> kept;
    for (const PlannedEntry& p : plan.entries) {
        if (p.action != EntryAction::Skip) kept.insert(key_of(p.target()));
    }
    const ArchiveListing was_listing = list_header(record.header);
    const UnpackPlan was = plan_unpack(was_listing);
    std::vector<fs::path> dropped;
    for (const PlannedEntry& p : was.entries) {
        if (p.action != EntryAction::Write && p.action != EntryAction::CreateEmpty) continue;
        if (!kept.contains(key_of(p.target()))) dropped.push_back(p.target());
    }
    return dropped;
}

bool folders_supported(const sevenz::Header& header) {
    for (const sevenz::Folder& f : header.folders) {
        if (!sevenz::folder_supported(f) || sevenz::folder_encrypted(f)) return false;
    }
    return true;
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
    const std::vector<std::vector<sevenz::FolderSegment>> no_segments(header.folders.size());
    const InstallComparison found = TRY(compare_install(header, no_segments, job.install_dir, compare));
    job.sink.send(Checking{to_check, to_check});
    std::vector<bool> needed(header.entries.size(), false);
    std::uint64_t to_write = 0;
    for (const FileFinding& f : found.differing) {
        needed[f.entry] = true;
        to_write += f.expected_size;
    }
    const std::vector<fs::path> dropped = same ? std::vector<fs::path>{} : dropped_files(header, record);
    logging::install_log().info("{} of {} files differ ({} bytes)", found.differing.size(), found.files, to_write);
    if (found.differing.empty() && same) {
        logging::install_log().info("every file holds; nothing to fetch");
        return Mended{};
    }

    const UpdatePlan plan = plan_update(header, needed, &record, same);
    const std::uint64_t planned = planned_download(plan);
    logging::install_log().info("fetching about {} packed bytes of {}", planned, remote.size);
    TRY(check_free_space(job.install_dir, planned + to_write));

    const fs::path cache_dir = job.install_dir / CACHE_DIR_NAME;
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec) return with_context(fs_error(ec), fmt::format("cannot create {}", display_path(cache_dir)));
    const fs::path cache_file = cache_dir / ARCHIVE_FILE_NAME;
    // From the first fetch the folder does not count as installed until the
    // end: files differ from the archive, and a repair cut short leaves
    // some of them written. The record stays: it describes an archive whose
    // pieces a second attempt still finds, and files that attempt compares
    // anew.
    TRY(mark_unpack_started(job.install_dir));
    // A partial download there is of no use to this job and would be taken
    // for one later.
    forget_download_record(cache_file);
    std::unique_ptr<PartCache> cache =
        TRY(PartCache::create(cache_file, remote, bytes, job.control, job.download, &job.sink, planned));
    std::vector<Result<std::vector<sevenz::FolderSegment>>> segments;
    std::vector<std::vector<sevenz::FolderSegment>> recorded;
    for (const FolderUpdate& folder : plan.folders) {
        auto got = TRY(fetch_folder(header, folder, *cache));
        recorded.push_back(got);
        segments.push_back(std::move(got));
    }
    logging::install_log().info("fetched {} bytes of the archive", cache->fetched());
    TRY(job.control.check());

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
        if (decoded.error().is(ErrorKind::NoSpace) || decoded.error().is(ErrorKind::FileInUse)) {
            return fail(fmt::format("unpacking failed: {:#}", decoded.error()), decoded.error().kind());
        }
        return Mended{FullInstall{fmt::format("the fetched parts did not unpack ({:#})", decoded.error())}};
    }
    job.sink.send(Unpacking{total, total});

    for (const fs::path& target : dropped) {
        const fs::path path = job.install_dir / target;
        if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
        logging::install_log().info("removing {}: the new archive has it no more", display_path(target));
        if (auto removed = platform::remove_file(path); !removed) logging::install_log().warn("{:#}", removed.error());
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

    Probe probe(job.url);
    HttpsRequest first{job.url, job.download};
    first.range = ByteRange{0, PROBE_SIZE - 1};
    auto probed = fetch(first, probe, job.control);
    TRY(job.control.check());
    if (!probed) {
        if (!probe.head()) return std::unexpected(std::move(probed).error());
        return Mended{FullInstall{fmt::format("{:#}", probed.error())}};
    }
    if (!probe.archive() || probe.start().size() != std::min(PROBE_SIZE, probe.archive()->size)) {
        return Mended{FullInstall{"the server sent no start of the archive"}};
    }
    const RemoteArchive remote = *probe.archive();
    const ArchiveOrigin origin{job.url, validator_of(*probe.head())};

    RemoteSource source(remote, probe.start(), job.control, job.download);
    auto captured = sevenz::capture_header(source);
    TRY(job.control.check());
    if (!captured) return Mended{FullInstall{fmt::format("cannot read the archive's header: {:#}", captured.error())}};
    auto& [header, bytes] = *captured;
    logging::install_log().info("read the archive's header ({} bytes fetched)", source.fetched() + probe.start().size());
    if (!folders_supported(header)) return Mended{FullInstall{"the archive needs coders of libarchive"}};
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
        fs::remove(job.install_dir / CACHE_DIR_NAME / ARCHIVE_FILE_NAME, ec);
        result = install_steps(job);
    } else if (!find_game_exe(job.install_dir)) {
        result = fail(fmt::format("the client holds no {}; nothing to play", GAME_EXE_RELATIVE));
    }
    if (!result) {
        std::error_code ec;
        const fs::path cache = job.install_dir / CACHE_DIR_NAME;
        if (fs::is_directory(fs::symlink_status(cache, ec)) && fs::is_empty(cache, ec) && !ec) fs::remove(cache, ec);
    }
    if (result) logging::install_log().info("repair complete");
    job.sink.send(outcome_event(result, job.control, "repair"));
}

void spawn_repair(InstallJob job) {
    auto owned = std::make_unique<InstallJob>(std::move(job));
    InstallJob* handed_over = owned.get();
    try {
        std::thread([handed_over] {
            std::unique_ptr<InstallJob> mine(handed_over);
            run_repair(std::move(*mine));
        }).detach();
        owned.release();
    } catch (const std::system_error& error) {
        std::string message = fmt::format("cannot start the repair worker: {}", error.what());
        logging::install_log().error("repair failed: {}", message);
        owned->sink.send(Failed{std::move(message)});
    }
}

}  // namespace launcher
