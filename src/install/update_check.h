// Whether the archive an install came from has changed at its URL: one
// conditional ranged request against the install record's validator, asked
// when the launcher starts. A server that still has the same version answers
// 304; a newer one answers 206 with its length, its new validator and its
// first bytes, from which its header can then be read by ranges
// (RemoteSource) to say how much an update would fetch.
//
// The check is a nicety: anything but a clear 304 or 206 (no record, a record
// without a validator, no connection, a 200 without ranges, a drop, a reply
// that does not fit) is Unknown, logged and never shown to the player as an
// error. It has the transfer's usual time limits (HttpsOptions).
//
// probe_for_update() blocks the calling thread for one request; any thread.
// start_update_check() runs the whole check on a thread of its own and hands
// its one result through an UpdateCheck polled by the GUI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/archive_probe.h"
#include "net/https_transfer.h"
#include "record/install_record.h"
#include "job/job_control.h"
#include "net/remote_archive.h"

namespace launcher {

enum class ArchiveChange { Unknown, Same, Changed };

struct UpdateProbe {
    ArchiveChange change = ArchiveChange::Unknown;
    // Changed: the archive now at the URL and its first bytes (at most
    // PROBE_SIZE of them).
    std::optional<RemoteArchive> archive;
    std::vector<std::uint8_t> start;
    // Unknown: why, for the log.
    std::string why;
};

// The request of the check: the probe (archive_probe.h) of the record's URL,
// If-None-Match with a strong ETag, else If-Modified-Since with the
// Last-Modified date, as the record keeps them. None for a record without a
// validator (nothing could tell its version from another) or with one that
// is not printable ASCII.
std::optional<HttpsRequest> update_probe_request(const InstallRecord& record, const HttpsOptions& options);

// Asks the server. Same for a 304, and for a 206 that names the record's own
// version (a server that ignores the condition); Changed for a 206 of a
// version with a validator of its own whose range is the one asked for;
// Unknown otherwise. A 200 is not read beyond its head.
UpdateProbe probe_for_update(const InstallRecord& record, const HttpsOptions& options, const JobControl& control);

// What the check found, for the screen.
struct UpdateNotice {
    ArchiveChange change = ArchiveChange::Unknown;
    // Changed: the packed bytes an update would fetch.
    std::uint64_t download_size = 0;
};

// The whole check for an install folder: its record (none, or one that
// cannot be read, is Unknown), the probe, and for a changed archive the
// download an update would make (update_plan.h: judged from the record, the
// new header read by ranges; a header that cannot be read is Unknown, one
// that changes no file is Same; one that only drops files is Changed with
// nothing to fetch).
UpdateNotice check_for_update(const std::filesystem::path& install_dir, const HttpsOptions& options,
                              const JobControl& control);

// A check running on its own detached thread. The GUI thread polls it once a
// frame; cancel() (or dropping the handle, which cancels) makes the thread
// stop at its transfer's next check and vanish without a result.
class UpdateCheck {
public:
    UpdateCheck() = default;
    UpdateCheck(UpdateCheck&&) noexcept = default;
    UpdateCheck& operator=(UpdateCheck&&) noexcept;
    ~UpdateCheck();

    // The result once the check has ended, exactly once; nothing before and
    // after.
    std::optional<UpdateNotice> poll();
    // True until the thread has handed over its result (or, cancelled, ended).
    bool running() const;
    void cancel() const;
    bool cancelled() const { return control_.cancelled(); }

    struct Shared;

private:
    friend UpdateCheck start_update_check(std::filesystem::path, HttpsOptions, std::function<void()>);
    std::shared_ptr<Shared> shared_;
    JobControl control_;
};

// Starts check_for_update on a new detached thread; `repaint` is called once
// its result is there. A thread that cannot be started is an Unknown result.
UpdateCheck start_update_check(std::filesystem::path install_dir, HttpsOptions options,
                               std::function<void()> repaint = {});

}  // namespace launcher
