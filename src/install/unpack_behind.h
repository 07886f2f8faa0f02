// The unpack that runs behind the download. Once the download has read the
// archive's header ahead of its body (DownloadObserver::header_read), the unpack
// is planned from that header and runs on a thread of its own over the
// archive file as it grows (arriving_archive.h): the usual unpack steps
// (unpack.h), with the own reader's parallel decode taking its tasks in the
// order their bytes arrive, each started where the scan of the arriving
// bytes confirms its segment (segment_watch.h). So on a slow line the unpack
// keeps pace with the download, and only the last part's decode is left when
// the last byte lands. A folder that decodes as one long task is fetched
// before the rest of the body (folders_fetched_first), so that its decode
// runs beside the download and not after its last byte.
//
// While the download runs its events are the job's, and the unpack's are
// held back (unpacked() tells how far it got); once the body is whole the
// job's events are the unpack's, from the last one it held back. Archives
// the own reader does not decode whole are not unpacked behind the download.
//
// When the download asks for room for the client and a window of the
// archive only (DownloadObserver::body_room), the archive's used bytes are
// given back to the volume as the unpack goes (cache_holes.h), and the
// download waits while the file holds more than that window.
//
// Started, told of the download's steps and finished on the install worker
// thread (inside the download's observer); the unpack runs on its own
// thread, which finish() and the destructor join.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "unpack/arriving_archive.h"
#include "install/cache_holes.h"
#include "job/job_control.h"
#include "job/progress.h"
#include "net/resume_record.h"
#include "unpack/unpack.h"
#include "sevenz/format.h"

namespace launcher {

// The unpack runs behind a download with at least this much of the body
// still to come; a smaller one unpacks in a moment once it is there.
inline constexpr std::uint64_t UNPACK_BEHIND_MIN_BODY = std::uint64_t{32} << 20;

// Whether the own reader decodes every folder of `header` (no coder it
// lacks, no password): only then may the unpack run behind the download.
bool unpacks_behind_download(const sevenz::Header& header);

// The folders whose packed bytes the download fetches before the rest: the
// folder planned as one task whose output is larger than any other task's,
// unless its bytes come first in the archive anyway. Fetched in the
// archive's order (7-Zip puts the executables' folder last), its whole
// decode would be left after the last byte; fetched first, it runs beside
// the download. None when no folder stands out so.
std::vector<std::uint32_t> folders_fetched_first(const sevenz::Header& header);

class UnpackBehind {
public:
    // Starts unpacking `header`'s archive, of which `archive` holds what
    // `held` names already (its size is the archive's), into `install_dir`;
    // its events go to `sink` once the download is over. Nothing when the
    // archive is not for it (unpacks_behind_download) or its thread cannot
    // start; the unpack then runs after the download as usual. With a
    // `window`, the archive's used bytes are given back as the unpack goes,
    // the archive lying below `owned_root`; 0 keeps them all.
    static std::unique_ptr<UnpackBehind> start(const sevenz::Header& header, const ResumeRecord& held,
                                               const std::filesystem::path& archive,
                                               const std::filesystem::path& install_dir, const JobControl& control,
                                               ProgressSink& sink, UnpackOptions options,
                                               const std::filesystem::path& owned_root = {},
                                               std::uint64_t window = 0);
    ~UnpackBehind();
    UnpackBehind(const UnpackBehind&) = delete;
    UnpackBehind& operator=(const UnpackBehind&) = delete;

    // The ranges of the archive the download should fetch before the rest:
    // those of folders_fetched_first.
    const std::vector<HeldRange>& fetch_first() const { return fetch_first_; }

    // What the download's observer hears: bytes written, and a restart
    // from byte 0 (DownloadObserver::written and restarted). After a
    // restart the unpack is of an archive that is no more, also when it had
    // already ended: finish() fails then.
    // With a window, written() waits while the archive holds more than that
    // of bytes the unpack has not used.
    void written(std::uint64_t begin, std::uint64_t end) {
        archive_.written(begin, end);
        if (holes_) holes_->written(begin, end);
    }
    void restart() {
        restarted_ = true;
        archive_.restart();
    }

    // Unpacked bytes written so far.
    std::uint64_t unpacked() const { return unpacked_.load(); }
    // Whether some of the archive's bytes were given back: the file is then
    // no archive to unpack again or to continue.
    bool gave_back() const { return holes_ && holes_->gave_back(); }
    // After finish(): every folder's segments as the unpack's scan found
    // them, for the install record of an archive that can no longer be
    // scanned; empty when they are not all known.
    const std::vector<std::vector<sevenz::FolderSegment>>& segments() const { return segments_; }

    // The download is over, with `downloaded`: on success the unpack goes on
    // with the whole file and its events become the job's; on a failure it
    // stops at what it wrote (under the unpack mark). Waits for the unpack's
    // end and returns its result.
    Result<> finish(const Result<>& downloaded);

private:
    UnpackBehind(const std::filesystem::path& archive, std::uint64_t size, const JobControl& control, ProgressSink& sink);
    void relay();

    ArrivingArchive archive_;
    // The header's folders and packed streams (its entries left out), for
    // the giving back of the archive's space, and that giving back.
    sevenz::Header folders_;
    std::unique_ptr<CacheHoles> holes_;
    std::vector<HeldRange> fetch_first_;
    ProgressSink& sink_;
    // The unpack's own channel, drained on its thread by relay().
    EventReceiver held_;
    std::optional<ProgressSink> own_sink_;
    std::atomic<std::uint64_t> unpacked_{0};
    Mutex mutex_;
    // Whether the unpack's events go to the job's sink (after the
    // download), and the last of them.
    bool passing_ GUARDED_BY(mutex_) = false;
    std::optional<Unpacking> last_ GUARDED_BY(mutex_);
    Result<> result_;  // the unpack thread's, read after join or once ended_
    std::vector<std::vector<sevenz::FolderSegment>> segments_;  // the same
    std::atomic<bool> ended_{false};
    bool restarted_ = false;  // the download's thread, as finish()
    std::jthread thread_;
};

}  // namespace launcher
