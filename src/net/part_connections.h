// The download's connections besides its own: each fetches one part of the
// archive (a ranged request conditional on its version, checked as a
// RangedPartSink checks it) on a thread of its own, straight into the
// archive file at the part's offsets. What they bring reaches the file
// only; the download's thread collects it (collect()) and tells the record,
// the meter and the unpack behind it, in the order it likes.
//
// A part's connection ends when its part is whole, when it fails (the
// error is kept for the download to see), when it is closed (close_all)
// or for a pause of the job (which closes every connection of a
// body): what it got so far stays in the file and is reported, and the rest
// of the part is the download's to ask for again.
//
// Driven from one thread (the download's); the connections' threads only
// write the file and report under the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/platform.h"
#include "job/job_control.h"
#include "net/https_transfer.h"
#include "net/remote_archive.h"
#include "net/resume_record.h"

namespace launcher {

class PartConnections {
public:
    // What one connection brought since the last collect(): its part, how
    // far it got (bytes [part.begin, reached) are in the file), the bytes
    // new since, and, once it has ended, whether it failed.
    struct Report {
        HeldRange part;
        std::uint64_t reached = 0;
        std::uint64_t fresh = 0;
        bool ended = false;
        // For an ended one: the error it ended with (none when whole). A
        // connection closed (by close_all, or for a pause) ends with the
        // cancelled error or a lost connection.
        std::optional<Error> error{};
        bool closed = false;
        // It ended because the job was paused: no failure.
        bool paused = false;
    };

    // Parts go into `archive` (below `owned_root` as in DownloadOptions);
    // `options` are the body's (the shared speed limit among them).
    PartConnections(std::filesystem::path archive, std::filesystem::path owned_root, HttpsOptions options,
                    JobControl control);
    ~PartConnections();
    PartConnections(const PartConnections&) = delete;
    PartConnections& operator=(const PartConnections&) = delete;

    // Opens a connection for `part` of `remote`. Fails when the file cannot
    // be opened or no thread started: the download then does without.
    Result<> open(const RemoteArchive& remote, HeldRange part);
    // Connections that have not ended, and the bytes of their parts still
    // to come.
    unsigned running() const;
    std::uint64_t in_flight() const;
    // Closes every connection and waits for their threads; their reports
    // stay for collect().
    void close_all();
    // Lets go of the file (the download creates it anew); a later open()
    // opens it again.
    void release_file() { file_.reset(); }

    // What every connection brought since the last call; those that ended
    // are reported once more, as ended, and then forgotten.
    std::vector<Report> collect();
    // Waits until a connection brings something or ends, or until
    // `deadline`; the cancelled error when the job is cancelled.
    Result<> wait(std::chrono::steady_clock::time_point deadline);
    // Makes sure what the connections wrote is on the disk (before a record
    // names it).
    Result<> flush();

private:
    struct Connection;
    void run(Connection& connection);
    bool has_news() const REQUIRES(mutex_);

    const std::filesystem::path archive_;
    const std::filesystem::path owned_root_;
    const HttpsOptions options_;
    const JobControl control_;
    std::optional<platform::FileHandle> file_;

    mutable Mutex mutex_;
    JobCondition changed_;
    std::vector<std::unique_ptr<Connection>> connections_ GUARDED_BY(mutex_);
};

}  // namespace launcher
