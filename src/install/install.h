// The install job: download the client archive into the install folder's
// cache, unpack it into the install folder, clean up, and report.
//
// A job runs on a detached worker thread of its own (spawn_install). It
// shares only its event channel (inside the ProgressSink) and its CancelFlag
// with whoever started it; everything else it takes by value.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "install/download.h"
#include "install/install_marker.h"
#include "install/progress.h"
#include "install/unpack.h"

namespace launcher {

inline constexpr std::string_view ARCHIVE_FILE_NAME = "client.7z";

// The inputs of one job, moved into its worker.
struct InstallJob {
    std::string url;
    std::filesystem::path install_dir;
    CancelFlag cancel;
    ProgressSink sink;
    DownloadOptions download{};
};

// The body of the worker: Starting, the steps, then Done or Failed. Returns
// when the job has sent its terminal event.
void run_install(InstallJob job);

// Starts run_install on a new detached thread; the thread is never joined.
// Should the thread not start, the job reports Failed with the reason.
void spawn_install(InstallJob job);

}  // namespace launcher
