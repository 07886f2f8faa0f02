#include "install/install.h"

#include <memory>
#include <optional>
#include <system_error>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "unpack/game_files.h"
#include "record/install_record.h"

namespace launcher {

namespace fs = std::filesystem;

Result<> install_steps(InstallJob& job) {
    const fs::path cache = cache_dir_path(job.install_dir);
    std::error_code ec;
    fs::create_directories(job.install_dir, ec);
    if (ec) return with_context(fs_error(ec), fmt::format("cannot create {}", display_path(job.install_dir)));

    fs::create_directories(cache, ec);
    if (ec) return std::unexpected(fs_error(ec));

    const fs::path archive = cache_archive_path(job.install_dir);

    // From the unpack's first write until the mark is gone again the folder
    // does not count as installed: an unpack cut short leaves files that only
    // look like a game. An unpack that fails before writing (an archive that
    // cannot be read, a disk too small) leaves an earlier installation as it
    // was, playable.
    UnpackOptions unpack;
    // The install record of the earlier archive goes with the mark: it
    // would describe files this unpack replaces.
    unpack.before_writing = [&]() -> Result<> {
        TRY(mark_unpack_started(job.install_dir));
        return remove_install_record(job.install_dir);
    };

    // With ranges, the room for the unpacked client is checked with the
    // download's, before its first byte; and the unpack runs behind the
    // download from then on.
    ArchiveOrigin origin{job.url, {}};
    DownloadOptions download = job.download;
    download.unpack_into = job.install_dir;
    download.on_response = [&origin](const ResponseHead& head) { origin.validator = validator_of(head); };
    DownloadReport report;
    std::unique_ptr<UnpackBehind> behind;
    DownloadOptions first_download = download;
    first_download.on_header = [&](const sevenz::Header& header, const ResumeRecord& held) {
        std::vector<HeldRange> first;
        if (held.size - held_bytes(held) < job.unpack_behind_from) return first;
        behind = UnpackBehind::start(header, held, archive, job.install_dir, job.control, job.sink, unpack);
        if (behind) first = behind->fetch_first();
        return first;
    };
    first_download.on_written = [&behind](std::uint64_t begin, std::uint64_t end) {
        if (behind) behind->written(begin, end);
    };
    first_download.on_restart = [&behind] {
        if (behind) behind->restart();
    };
    auto downloaded = download_archive(job.url, archive, job.control, job.sink, first_download, &report);
    std::optional<Result<>> unpacked;
    if (behind) {
        // A failed download stops the unpack at what it wrote, under the
        // mark; an unpack that failed behind a whole download (a restart
        // where the plan expected none, a piece that changed) is done again
        // from the whole file, as without ranges.
        auto behind_result = behind->finish(downloaded);
        behind.reset();
        if (downloaded && behind_result) {
            unpacked.emplace();
        } else if (downloaded && !job.control.cancelled()) {
            logging::install_log().info("{:#}; unpacking the downloaded archive again", behind_result.error());
        }
    }
    TRY(std::move(downloaded));
    TRY(job.control.check());

    if (!unpacked) unpacked = unpack_archive(archive, job.install_dir, job.control, job.sink, unpack);
    if (!*unpacked && report.pieced && !job.control.cancelled() && !unpacked->error().is(ErrorKind::NoSpace)) {
        // A continued download may have joined a bad piece (a file damaged
        // while the launcher was away, a server that changed its bytes but
        // not their version). Once, the archive comes again whole: a bad
        // partial file never makes every Retry fail.
        logging::install_log().warn("{:#}; downloading the archive again from its first byte", unpacked->error());
        forget_download_record(archive);
        fs::remove(archive, ec);
        TRY(download_archive(job.url, archive, job.control, job.sink, download));
        TRY(job.control.check());
        unpacked = unpack_archive(archive, job.install_dir, job.control, job.sink, unpack);
    }
    TRY(std::move(*unpacked));
    // Written before the mark goes, so an installed folder has the record of
    // what it holds; one that cannot be written costs verify and repair
    // their record, not the player the game.
    if (auto kept = keep_install_record(archive, job.install_dir, std::move(origin)); !kept) {
        logging::install_log().warn("{:#}; verify needs a new install", kept.error());
    }
    TRY(mark_unpack_finished(job.install_dir));

    // The cache folder goes only when nothing else is in it.
    forget_download_record(archive);
    fs::remove(archive, ec);
    fs::remove(cache, ec);

    // An archive without the game unpacks fine and still leaves nothing to
    // play: that is no install, whatever else it held.
    if (!find_game_exe(job.install_dir))
        return fail(fmt::format("the client holds no {}; nothing to play", GAME_EXE_RELATIVE));
    return {};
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

void run_install(InstallJob job) {
    job.sink.send(Starting{});
    const fs::path cache = cache_dir_path(job.install_dir);
    auto installed = install_steps(job);
    // A job that ends before anything was kept in the cache (the first
    // request failed) leaves no empty cache folder behind; a partial archive
    // stays for the next attempt.
    if (!installed) {
        remove_cache_if_empty(cache);
    }
    if (installed) logging::install_log().info("install complete");
    job.sink.send(outcome_event(installed, job.control, "install"));
}

void remove_cache_if_empty(const fs::path& cache) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(cache, ec)) && fs::is_empty(cache, ec) && !ec) fs::remove(cache, ec);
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
