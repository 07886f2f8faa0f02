// The player's speed limit for a job's downloads: one budget that every
// connection of the job draws from, so that all of them together receive
// no more than the limit a second, whatever their number.
//
// Each transfer hands it the bytes it has just read and waits as long as
// the limit asks before it reads again; a socket that is not read makes the
// server wait, so the line carries no more than the limit either. The limit
// may change at any time, from any thread (the screen's control while the
// download runs): the next bytes are measured by the new one, and a wait
// under way ends within WAIT_STEP when it is lifted or raised.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "job/job_control.h"

namespace launcher {

class RateLimit {
public:
    // How long received bytes may run ahead of the limit after a lull:
    // a little, so that a connection that waited does not start slower
    // than the limit, and too little to be seen over any 10 s.
    static constexpr std::chrono::milliseconds BURST{100};
    // The longest sleep between looks at the limit while waiting.
    static constexpr std::chrono::milliseconds WAIT_STEP{100};

    // 0: no limit.
    explicit RateLimit(std::uint64_t bytes_per_second = 0);

    void set(std::uint64_t bytes_per_second);
    std::uint64_t bytes_per_second() const;

    // Counts `bytes` just received and waits until they fit the limit;
    // returns at once without a limit, or when the job is paused (the
    // transfer then holds still for the pause itself). The cancelled error
    // when the job is cancelled meanwhile.
    Result<> take(std::uint64_t bytes, const JobControl& control);

private:
    mutable Mutex mutex_;
    std::uint64_t rate_ GUARDED_BY(mutex_) = 0;
    // When the bytes counted so far may all have arrived at the limit.
    std::chrono::steady_clock::time_point due_ GUARDED_BY(mutex_){};
};

// A rate as curl's --limit-rate takes it: bytes a second, a whole number
// with an optional suffix K, M or G (either case, of 1024), "500K", "5M".
// Nothing for anything else, for 0 and for more than 1 TiB a second.
std::optional<std::uint64_t> parse_rate(std::string_view text);

}  // namespace launcher
