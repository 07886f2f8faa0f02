// The body of a download shared out between its own connection and up to
// three more (net/part_connections.h), as the plan of connections says
// (net/connection_plan.h): which ranges of the archive are still to be
// asked for, in their order, and who asks for which part of them.
//
// The download's own connection always asks for the first part still to be
// asked for, so that the file grows from its front for the unpack behind
// it; the other connections take the parts right after it. What a closed or
// failed connection did not get goes back to the front of the queue, and the
// next connection to want a part asks for it from there: no byte is asked
// for twice. Only a body of a version named by a strong ETag is shared out
// (a date names a second, not the bytes); any other has one connection, as
// a download always had.
//
// On the download's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "job/job_control.h"
#include "job/rate_limit.h"
#include "net/connection_plan.h"
#include "net/https_transfer.h"
#include "net/part_connections.h"
#include "net/remote_archive.h"
#include "net/resume_record.h"

namespace launcher {

class BodyParts {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // `options` are those of the body's requests; at most `cap` connections.
    BodyParts(const std::filesystem::path& archive, const std::filesystem::path& owned_root, HttpsOptions options,
              JobControl control, unsigned cap);

    // The ranges of `remote` to fetch, in the order they are fetched.
    void plan(const RemoteArchive& remote, std::vector<HeldRange> order);
    // The server the parts come from after a switch to a mirror.
    void use(const RemoteArchive& remote) { remote_ = remote; }
    // Whether the body may be shared out at all.
    bool shared() const { return shared_; }

    // The next part for the download's own connection, the download
    // holding `bytes` at `now`: none when every range is asked for (by it
    // or by others).
    std::optional<HeldRange> take_own(TimePoint now, std::uint64_t bytes);
    // What the other connections brought since the last call; the rest of
    // the parts of those that ended is queued again.
    std::vector<PartConnections::Report> collect();
    // Opens or closes other connections as the plan says, the download
    // holding `bytes` at `now`.
    void steer(TimePoint now, std::uint64_t bytes);
    // The download was held up (the unpack behind it, a pause): the plan
    // does not judge the time; after a pause it starts over.
    void disturbed(TimePoint now, std::uint64_t bytes) { plan_.disturbed(now, bytes); }
    void start_over(TimePoint now, std::uint64_t bytes) {
        plan_.start(now, bytes);
        last_wanted_ = 1;
        own_since_.reset();
    }

    // The other connections' parts still to come stay within `bytes` (the
    // room the unpack behind the download leaves the archive on the disk).
    void hold_ahead_at_most(std::uint64_t bytes) { ahead_cap_ = bytes; }

    // No connection is opened any more (the body failed).
    void stop_steering() { shared_ = false; }
    // Closes every other connection and waits for their ends.
    void close_all() { connections_.close_all(); }

    bool others_running() const { return connections_.running() > 0; }
    // Every range is asked for, and every other connection's end collected.
    bool nothing_left() const { return queue_.empty(); }
    // Ends every other connection, forgets what they brought and every range
    // still to fetch: the body came whole from byte 0 instead.
    void drop_everything();

    Result<> wait(TimePoint deadline) { return connections_.wait(deadline); }
    Result<> flush() { return connections_.flush(); }

private:
    void queue_front(HeldRange range);
    // Cuts a part of `size` off the front of the queue.
    HeldRange take_front(std::uint64_t size);
    std::uint64_t left() const;
    // Alone so far, and the rest would be in before another connection
    // could be tried and judged.
    bool over_before_judged(unsigned others, TimePoint now, std::uint64_t bytes) const;

    std::vector<HeldRange> queue_;
    RemoteArchive remote_;
    bool shared_ = false;
    const JobControl control_;
    // The player's speed limit: while it holds the download back, the rate
    // says nothing of the line, and no step is judged.
    const std::shared_ptr<RateLimit> rate_limit_;
    ConnectionPlan plan_;
    unsigned last_wanted_ = 1;
    std::uint64_t ahead_cap_ = UINT64_MAX;
    // When the own connection asked for its first part, and the bytes then.
    std::optional<std::pair<TimePoint, std::uint64_t>> own_since_;
    PartConnections connections_;
};

// Whether `validator` (as a RemoteArchive holds it) is a strong ETag.
bool is_strong_etag(std::string_view validator);

}  // namespace launcher
