// The install job: download the client archive into the install folder's
// cache, unpack it into the install folder, keep its install record
// (install_record.h), clean up, and report.
//
// A job runs on a detached worker thread of its own (spawn_install). It
// shares only its event channel (inside the ProgressSink) and its JobControl
// with whoever started it; everything else it takes by value.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/download.h"
#include "unpack/unpack_mark.h"
#include "job/install_files.h"
#include "job/job_control.h"
#include "job/progress.h"
#include "record/install_record.h"
#include "unpack/unpack.h"
#include "install/unpack_behind.h"
#include "job/disk_space.h"

namespace launcher {

// The inputs of one job, moved into its worker.
struct InstallJob {
    std::string url;
    std::filesystem::path install_dir;
    JobControl control;
    ProgressSink sink;
    DownloadOptions download{};
    // The least of the body left to download for the unpack to run behind
    // the download (unpack_behind.h).
    std::uint64_t unpack_behind_from = UNPACK_BEHIND_MIN_BODY;
    // The least of the archive the cache may hold ahead of the unpack where
    // it gives back the space of what the unpack used (job/disk_space.h).
    std::uint64_t hole_window_min = HOLE_WINDOW_MIN;
    // false keeps every byte of the archive on the disk until the unpack is
    // over, as on a volume that cannot punch holes.
    bool may_give_back_space = true;
    // What a repair did in place, for its Done event; a repair that turns
    // into a whole install leaves it none.
    std::optional<RepairReport> repaired{};
};

// The job's URL list, as its install record keeps it: the archive's own URL,
// then its mirrors.
std::vector<std::string> archive_urls(const InstallJob& job);

// The terminal event of a job, or of one of its steps run alone (`step` names
// it in the log): Done; Failed "Cancelled" (kind Cancelled) when `control` was
// cancelled, whatever the error was (a step cut short may fail in other words
// first); else Failed with the whole chain, its kind and disk figures.
InstallEvent outcome_event(const Result<>& result, const JobControl& control, std::string_view step);

// The steps of an install, on the calling thread, without its events of
// start and end: download, unpack, the record, the cache cleared, the game
// found. A repair that cannot mend an install in place runs these, with the
// record of the install it `replaced`: the files that record names and the
// new archive has no more are removed before the mark goes. One of the
// launcher's own files there as a FIFO, socket or device fails the job at
// once (own_files.h); every file is flushed to disk before the mark goes.
// The caller holds the folder's lock (folder_lock.h).
Result<> install_steps(InstallJob& job, const InstallRecord* replaced = nullptr);

// The body of the worker: Starting, the folder's lock for the length of the
// job (another job's folder fails at once, naming it), the steps, then Done
// or Failed. An install that leaves no game in the install folder (as find_game_exe sees
// it) fails: "the client holds no system/l2.exe; nothing to play". A job that
// fails leaves no empty cache folder. Returns when the job has sent its
// terminal event.
void run_install(InstallJob job);

// Runs `body` (run_install, run_repair) on a new detached thread; the thread
// is never joined. Should the thread not start, the job reports Failed
// "cannot start the {what} worker: cannot start a thread: ...".
void spawn_job(InstallJob job, void (*body)(InstallJob), std::string_view what);

// A job's cache folder removed when nothing is left in it; something else in
// its place is not ours and stays.
void remove_cache_if_empty(const std::filesystem::path& cache);

// Starts run_install on a new detached thread; the thread is never joined.
// Should the thread not start, the job reports Failed with the reason.
void spawn_install(InstallJob job);

}  // namespace launcher
