// When a transfer's progress goes out: after every `step` bytes of new data
// (the download's and the unpack's 4 MiB), and also once `interval` has
// passed since the last event when there are new bytes, so that a slow
// transfer still moves the bar a few times a second.
//
// One ProgressPace belongs to one phase of one job and is used on one thread.
// The clock is injectable so that tests can drive time without sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace launcher {

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// The real clock.
inline std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

// At most about four timed events a second.
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};
// The least amount of new data between two throttled progress events: the
// step of the download's and the unpack's pace.
inline constexpr std::uint64_t PROGRESS_STEP = 4 * 1024 * 1024;

class ProgressPace {
public:
    // `reported` is the count of the event the phase has already sent (its
    // first event); the interval runs from now.
    ProgressPace(std::uint64_t step, std::uint64_t reported = 0, MonotonicClock clock = steady_now,
                 std::chrono::milliseconds interval = PROGRESS_INTERVAL)
        : step_(step), interval_(interval), clock_(std::move(clock)), last_reported_(reported), last_time_(clock_()) {}

    // True when an event with the count `done` should go out now; the pace
    // then counts it as sent.
    bool due(std::uint64_t done) {
        if (done <= last_reported_) return false;
        bool by_step = done - last_reported_ >= step_;
        auto now = by_step ? std::chrono::steady_clock::time_point{} : clock_();
        if (!by_step && now - last_time_ < interval_) return false;
        last_reported_ = done;
        last_time_ = by_step ? clock_() : now;
        return true;
    }

    std::uint64_t last_reported() const { return last_reported_; }

private:
    std::uint64_t step_;
    std::chrono::milliseconds interval_;
    MonotonicClock clock_;
    std::uint64_t last_reported_;
    std::chrono::steady_clock::time_point last_time_;
};

}  // namespace launcher
