// The download step of an install: the archive at a URL into the archive
// file, over HTTPS (net/https_transfer.h), with room checks, progress
// counts and cancellation; continued where an earlier attempt stopped, and
// tried again after a drop, when the server serves byte ranges.
//
// The first request asks for the archive's first bytes only. A server that
// ignores the range sends the whole archive, which is saved as it comes, from
// byte 0, and never continued. A server that honours it and names the
// archive's version (a strong ETag or a Last-Modified date) gets ranges
// conditional on that version from then on: the archive's header first (when
// the unpack folder is known, to check the free space for everything before
// the first byte of the body), then the body from where the file's record
// (net/resume_record.h) says an earlier attempt got to. A failure that
// may pass (a drop, a time limit, 408, 429, 5xx) is then tried again, from
// where the file got to, after the waits of `retry_waits`. When the version
// is a strong ETag, the body may come on up to `max_connections` at once
// while each one more makes it clearly faster (net/body_parts.h): the
// others' parts go into the file at their offsets, and the record and the
// observer hear of them from the download's own thread.
//
// Runs on the install worker thread and blocks it for the whole transfer;
// its meter and its observer hear it on that thread. Every call builds its
// own HTTPS clients; nothing is shared between calls.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/archive_probe.h"
#include "net/https_transfer.h"
#include "job/job_control.h"
#include "job/progress_meter.h"
#include "job/progress_pace.h"
#include "net/resume_record.h"
#include "sevenz/format.h"

namespace launcher {

// The waits before the tries that follow a failure that may pass: one try for
// each, the count starting again once a try has brought data. A download that
// keeps trying (DownloadOptions::keep_trying) waits the last of them between
// every try that follows.
inline constexpr std::array<std::chrono::milliseconds, 7> RETRY_WAITS = {
    std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4), std::chrono::seconds(8),
    std::chrono::seconds(16), std::chrono::seconds(32), std::chrono::seconds(60)};
// While a wait longer than this goes on, the server is asked now and then
// whether it answers again (a connection, no request); the next try starts
// as soon as it does.
inline constexpr std::chrono::seconds ANSWER_CHECK_EVERY{2};
// With a mirror to carry on from, a body that brings nothing for this long
// is given up on (instead of HttpsOptions::read_timeout).
inline constexpr std::chrono::seconds MIRROR_STALL{3};
// A server's Retry-After replaces the wait, up to this long.
inline constexpr std::chrono::seconds MAX_RETRY_AFTER{60};

// The room an observer asks for the body (DownloadObserver::body_room).
struct BodyRoom {
    std::uint64_t unpacked = 0;  // the client's bytes still to write
    std::uint64_t window = 0;    // the most of the archive on the disk at once
};

// What the unpack that runs behind a download needs to hear of it. Each
// method does nothing unless overridden.
class DownloadObserver {
public:
    virtual ~DownloadObserver() = default;

    // The head of the response a whole archive came with, once the download
    // succeeded (the install record keeps its validator).
    virtual void response(const ResponseHead&) {}
    // The archive's header, when it was read ahead of the body (a server
    // that honours ranges, a header the own reader reads) and the room
    // checked, right before the body is asked for, with what the file holds
    // of it already (the record's size is the archive's): an unpack may
    // begin behind the download. Returns the ranges of the archive to fetch
    // before the rest, which then follows in order.
    virtual std::vector<HeldRange> header_read(const sevenz::Header&, const ResumeRecord&) { return {}; }
    // The room the body needs, from the header read ahead, right before
    // header_read: when the observer gives back the space of the archive's
    // bytes as the unpack uses them (its written() then waits while the file
    // holds more than the window), the unpacked client and that window, in
    // place of the rest of the archive and the client together. Nothing
    // keeps that rule.
    virtual std::optional<BodyRoom> body_room(const sevenz::Header&, const ResumeRecord&) { return std::nullopt; }
    // Bytes [begin, end) of the archive are written to the file and handed
    // to the system, each time a range's end moves on.
    virtual void written(std::uint64_t, std::uint64_t) {}
    // The file starts again from byte 0 with a whole body (another version
    // of the archive, or a server that stopped serving ranges): what
    // written() named before is gone.
    virtual void restarted() {}
};

// The HTTPS client's setup, the clock of the step's progress, and who
// hears the download besides its meter.
struct DownloadOptions : HttpsOptions {
    // When received data that waits in the read buffer is handed to the
    // file: every PROGRESS_INTERVAL of this clock, when no full buffer did
    // so first. The download's meter should pace its counts by the same
    // clock. Tests freeze it to get the step sequence alone; the limits of
    // the HTTPS client always run on the real clock.
    MonotonicClock progress_clock = steady_now;
    // The folder the archive will be unpacked into. When set and the server
    // serves ranges, the free space there is checked for the rest of the
    // download and the unpacked files together before the body's first byte.
    std::optional<std::filesystem::path> unpack_into{};
    // The folder the launcher owns the archive in (the install folder):
    // the archive, its record and their folders are never written or
    // removed through a link below it (base/platform.h). Empty for a path
    // the operator names (launcher-cli download), used as it is.
    std::filesystem::path owned_root{};
    std::vector<std::chrono::milliseconds> retry_waits{RETRY_WAITS.begin(), RETRY_WAITS.end()};
    // After the last of retry_waits, try again and again, that long apart,
    // until the job is cancelled: the screen's download, which the player
    // ends; launcher-cli's gives up.
    bool keep_trying = false;
    // Other servers of the same archive, after the URL the download is
    // given: the first of them all that answers is used, and on a stall
    // (MIRROR_STALL), a drop or a busy server the download carries on from
    // the next at once, from where the file got to, once that one has shown
    // the same archive: its size and its 32-byte start header.
    std::vector<std::string> mirrors{};
    // How many connections the body may use at once (net/body_parts.h):
    // more than one only for a server that serves ranges of a version named
    // by a strong ETag, and only while they make it faster.
    unsigned max_connections = 4;
    // Hears the download for the unpack behind it; none when null. It
    // outlives the download.
    DownloadObserver* observer = nullptr;
};

// What a download leaves for its caller to know.
struct DownloadReport {
    // The archive was put together from more than one response (continued
    // after an earlier attempt or after a drop): should it fail to unpack, a
    // download from byte 0 may still give a good one.
    bool pieced = false;
    // The URL of the server the archive's last bytes came from: the one
    // given, or the mirror the download carried on from.
    std::string url{};
};

// Downloads `url` (https only, redirects to https only) into `archive`, and
// its record beside it when the download can be continued. Counts the
// archive's bytes in the file on `meter`, from where the file starts, and
// tells it when it waits to try again and when data flows again. Stops with the cancelled error soon after
// `control` is cancelled, even while waiting for data or for the next try.
// While `control` is paused, the body's connection is closed and the
// download holds still; resumed, it asks for the rest from where the file
// got to. control.retry_now() ends a wait to try again at once.
// After a failure mid-body, what had arrived stays in the file (and, for a
// download that can be continued, in its record).
Result<> download_archive(std::string_view url, const std::filesystem::path& archive, const JobControl& control,
                          TransferMeter& meter, const DownloadOptions& options = {}, DownloadReport* report = nullptr);

// The URLs of a list such as CLIENT_ARCHIVE_URL: separated by blanks,
// commas or semicolons (a CMake list), empty ones left out; the first is the
// archive's, the rest its mirrors.
std::vector<std::string> split_archive_urls(std::string_view list);

// Removes the record beside `archive`, once the archive is complete and used
// up or must not be continued. An error is logged, no more: a record that
// stays is checked against the server before it is used.
// `owned_root` as in DownloadOptions.
void forget_download_record(const std::filesystem::path& archive, const std::filesystem::path& owned_root = {});

}  // namespace launcher
