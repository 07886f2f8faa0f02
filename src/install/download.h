// The download step of an install: one HTTPS GET whose body is streamed into
// the archive file, with progress events and cancellation.
//
// Runs on the install worker thread and blocks it for the whole transfer.
// Every call builds its own HTTPS client; nothing is shared between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/build_config.h"
#include "base/error.h"
#include "install/job_control.h"
#include "install/progress.h"
#include "install/progress_pace.h"

namespace launcher {

// Bytes moved per read of the body (and per read of an archive entry).
inline constexpr std::size_t CHUNK_SIZE = 1024 * 1024;
// The least amount of new data between two throttled progress events.
inline constexpr std::uint64_t PROGRESS_STEP = 4 * 1024 * 1024;

// How the HTTPS client is set up. The defaults are what the launcher uses;
// tests and launcher-cli replace the roots (a test CA) or shorten the limits.
struct DownloadOptions {
    // PEM text of the root certificates that are trusted; nothing else is.
    std::string ca_pem = std::string(embedded_ca_bundle());
    std::string user_agent = std::string(USER_AGENT);
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    // From the start of the request until the final response head arrived.
    std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
    // Longest wait for the next body data.
    std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
    // A body arriving slower than low_speed_limit bytes a second on average
    // over low_speed_time is a dropped connection: a link that trickles would
    // otherwise never end, each byte restarting the read limit.
    std::uint64_t low_speed_limit = 1024;
    std::chrono::milliseconds low_speed_time = std::chrono::seconds(60);
    long max_redirects = 10;
    // When progress goes out and received data is handed to the file: every
    // PROGRESS_STEP bytes, and otherwise every PROGRESS_INTERVAL of this
    // clock. Tests freeze it to get the step sequence alone; the limits above
    // always run on the real clock.
    MonotonicClock progress_clock = steady_now;
};

// Downloads `url` (https only, redirects to https only) into `archive`,
// truncating it once the response has been accepted. Sends Downloading
// events through `sink`; stops with the cancelled error soon after `control`
// is cancelled, even while waiting for data.
Result<> download_archive(std::string_view url, const std::filesystem::path& archive, const JobControl& control,
                          ProgressSink& sink, const DownloadOptions& options = {});

}  // namespace launcher
