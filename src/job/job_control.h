// The control of one install job: whoever started it (the screen's Cancel,
// launcher-cli's Ctrl-C) asks it to stop, and every step of the job asks
// "cancelled?" between reads, chunks and entries.
//
// A JobControl is a small handle: copies share one state, so the starter and
// the worker (and the unpack's decoding threads) each hold one. Every member
// may be called from any thread; cancel() is never undone.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace launcher {

// The failure text of a job, or of one of its steps, stopped by its control.
inline constexpr std::string_view CANCELLED_TEXT = "cancelled";
// What the screen and launcher-cli report for a cancelled job.
inline constexpr std::string_view CANCELLED_REPORT = "Cancelled";

class JobControl {
public:
    JobControl() : stop_(std::make_shared<std::atomic<bool>>(false)) {}

    void cancel() const { stop_->store(true, std::memory_order_relaxed); }
    bool cancelled() const { return stop_->load(std::memory_order_relaxed); }

    // The one error of a step that stopped because it was asked to.
    static Error cancelled_error() { return Error(std::string(CANCELLED_TEXT), ErrorKind::Cancelled); }
    // Nothing while the job runs, the cancelled error once it was asked to
    // stop: TRY(control.check()) at a step's boundaries.
    Result<> check() const {
        if (cancelled()) return std::unexpected(cancelled_error());
        return {};
    }

    // The flag itself, for a signal handler that may only store to a
    // lock-free atomic (platform::watch_stop_requests). It lives as long as
    // any copy of this control.
    std::atomic<bool>* flag() const { return stop_.get(); }

    // Two controls are equal when they control the same job.
    bool operator==(const JobControl&) const = default;

private:
    std::shared_ptr<std::atomic<bool>> stop_;
};

}  // namespace launcher
