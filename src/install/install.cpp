#include "install/install.h"

#include <memory>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "install/install_record.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

Result<> install_steps(InstallJob& job) {
    std::error_code ec;
    fs::create_directories(job.install_dir, ec);
    if (ec) return with_context(fs_error(ec), fmt::format("cannot create {}", display_path(job.install_dir)));

    fs::path cache = job.install_dir / CACHE_DIR_NAME;
    fs::create_directories(cache, ec);
    if (ec) return std::unexpected(fs_error(ec));

    fs::path archive = cache / ARCHIVE_FILE_NAME;
    ArchiveOrigin origin{job.url, {}};
    DownloadOptions download = job.download;
    download.on_response = [&origin](const ResponseHead& head) { origin.validator = validator_of(head); };
    TRY(download_archive(job.url, archive, job.control, job.sink, download));
    TRY(job.control.check());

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
    TRY(unpack_archive(archive, job.install_dir, job.control, job.sink, unpack));
    // Written before the mark goes, so an installed folder has the record of
    // what it holds; one that cannot be written costs verify and repair
    // their record, not the player the game.
    if (auto kept = keep_install_record(archive, job.install_dir, std::move(origin)); !kept) {
        logging::install_log().warn("{:#}; verify needs a new install", kept.error());
    }
    TRY(mark_unpack_finished(job.install_dir));

    // The cache folder goes only when nothing else is in it.
    fs::remove(archive, ec);
    fs::remove(cache, ec);
    return {};
}

}  // namespace

InstallEvent outcome_event(const Result<>& result, const JobControl& control, std::string_view step) {
    if (result) return Done{};
    if (control.cancelled()) {
        logging::install_log().info("{} cancelled: {}", step, result.error());
        return Failed{std::string(CANCELLED_REPORT)};
    }
    logging::install_log().error("{} failed: {:#}", step, result.error());
    return Failed{result.error().chain()};
}

void run_install(InstallJob job) {
    job.sink.send(Starting{});
    auto installed = install_steps(job);
    if (installed) logging::install_log().info("install complete");
    job.sink.send(outcome_event(installed, job.control, "install"));
}

void spawn_install(InstallJob job) {
    // The job lives on the heap so that it is still ours to report with if
    // the thread cannot be started.
    auto owned = std::make_unique<InstallJob>(std::move(job));
    InstallJob* handed_over = owned.get();
    try {
        std::thread([handed_over] {
            std::unique_ptr<InstallJob> mine(handed_over);
            run_install(std::move(*mine));
        }).detach();
        owned.release();
    } catch (const std::system_error& error) {
        std::string message = fmt::format("cannot start the install worker: {}", error.what());
        logging::install_log().error("install failed: {}", message);
        owned->sink.send(Failed{std::move(message)});
    }
}

}  // namespace launcher
