// launcher-cli's live progress for a person at a terminal: one line such as
// "Downloading 12.0 MB / 22.9 MB · 3.1 MB/s · 4 s left", made from the job's
// events as launcher-cli takes them in and drawn as logging's status line on
// standard error (log records print above it).
//
// One ProgressLine belongs to one job; only launcher-cli's main thread, which
// takes the events in, uses it. The clock is injectable like TransferRate's.
#pragma once

#include <optional>
#include <string>

#include "job/progress.h"
#include "job/progress_pace.h"
#include "job/transfer_rate.h"

namespace launcher {

class ProgressLine {
public:
    explicit ProgressLine(MonotonicClock clock = steady_now) : rate_(std::move(clock)) {}

    // The line after `event`: "Starting", "Downloading <figures>" with the
    // rate and the time left, "Unpacking <figures>" with the time left; nothing
    // for Done and Failed, which end the line. Each phase's rate starts afresh.
    std::optional<std::string> take(const InstallEvent& event);

private:
    TransferRate rate_;
    std::size_t phase_ = std::variant_npos;
};

// Shows the job's progress as the status line for as long as it lives.
class ProgressDisplay {
public:
    ProgressDisplay() = default;
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;
    // The line stays on screen as the last state the job reached.
    ~ProgressDisplay();

    void show(const InstallEvent& event);

private:
    ProgressLine line_;
    std::string shown_;
};

}  // namespace launcher
