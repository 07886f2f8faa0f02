/*
 * Turns a step's byte counts into events for the sink, letting the pace drop routine counts while
 * forced counts and reconnect waits skip it. Events built from a count read the stored total, so
 * it has to be set first.
 */
#include "job/progress_events.h"

#include <algorithm>
#include <utility>

namespace launcher {

// The pace copies clock_, so clock_ must stay declared before pace_.
ProgressEvents::ProgressEvents(ProgressSink& sink, ProgressPhase phase, MonotonicClock clock)
    : sink_(sink), phase_(phase), clock_(std::move(clock)), pace_(PROGRESS_STEP, 0, clock_) {}

// Restarting at 10 MiB makes the next step event due at 14 MiB, not at once.
void ProgressEvents::begin_counting(std::uint64_t completed) { pace_ = ProgressPace(PROGRESS_STEP, completed, clock_); }

void ProgressEvents::set_completed(std::uint64_t completed) {
    if (pace_.due(completed)) sink_.send(event_at(completed));
}

void ProgressEvents::show_completed(std::uint64_t completed) { sink_.send(event_at(completed)); }

void ProgressEvents::waiting_to_reconnect(std::uint64_t completed, std::optional<std::uint64_t> total,
                                          unsigned attempt, unsigned attempts, std::chrono::milliseconds wait) {
    sink_.send(Downloading{completed, total, Reconnect{attempt, attempts, wait}});
}

InstallEvent ProgressEvents::event_at(std::uint64_t completed) const {
    // An unknown total becomes 0, which clamps a Checking count to 0 of 0.
    const std::uint64_t total = total_.value_or(0);
    switch (phase_) {
    case ProgressPhase::Checking:
        // The files read stay within the bytes to check; should the count
        // pass them, the bar stops at its end.
        return Checking{std::min(completed, total), total};
    case ProgressPhase::Downloading:
        return Downloading{completed, total_};
    case ProgressPhase::Unpacking:
        break;
    }
    return Unpacking{completed, total};
}

}  // namespace launcher
