// The download step of an install: one HTTPS GET (install/https_transfer.h)
// whose body is streamed into the archive file, with room checks, progress
// events and cancellation.
//
// Runs on the install worker thread and blocks it for the whole transfer.
// Every call builds its own HTTPS client; nothing is shared between calls.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "install/https_transfer.h"
#include "install/job_control.h"
#include "install/progress.h"
#include "install/progress_pace.h"

namespace launcher {

// The HTTPS client's setup, and the pace of the step's progress.
struct DownloadOptions : HttpsOptions {
    // When progress goes out and received data is handed to the file: every
    // PROGRESS_STEP bytes, and otherwise every PROGRESS_INTERVAL of this
    // clock. Tests freeze it to get the step sequence alone; the limits of
    // the HTTPS client always run on the real clock.
    MonotonicClock progress_clock = steady_now;
    // Hears the head of the response a whole archive came with, once the
    // download succeeded (the install record keeps its validator).
    std::function<void(const ResponseHead&)> on_response;
};

// Downloads `url` (https only, redirects to https only) into `archive`,
// truncating it once the response has been accepted. Sends Downloading
// events through `sink`; stops with the cancelled error soon after `control`
// is cancelled, even while waiting for data. After a failure mid-body, what
// had arrived stays in the file.
Result<> download_archive(std::string_view url, const std::filesystem::path& archive, const JobControl& control,
                          ProgressSink& sink, const DownloadOptions& options = {});

}  // namespace launcher
