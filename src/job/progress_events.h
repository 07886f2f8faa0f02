// The counts of a step (progress_meter.h) turned into the screen's events:
// the one place that builds Checking, Downloading and Unpacking events. One
// ProgressEvents belongs to one phase of one job; it owns the phase's pace
// (progress_pace.h), so that the steps count as often as they like and the
// channel carries a few events a second.
//
// Called from the thread that runs the step, as a meter is; its sink is that
// thread's too (one producer per channel).
#pragma once

#include <cstdint>
#include <optional>

#include "job/progress.h"
#include "job/progress_meter.h"
#include "job/progress_pace.h"

namespace launcher {

// Which event a phase's counts become.
enum class ProgressPhase {
    Checking,     // a repair or update reading the installed files' CRCs
    Downloading,  // the archive, or a repair's parts of it, over the network
    Unpacking,    // the archive's files written into the install folder
};

class ProgressEvents final : public TransferMeter {
public:
    // `clock` runs the pace's interval: tests freeze it to get the step
    // sequence alone.
    ProgressEvents(ProgressSink& sink, ProgressPhase phase, MonotonicClock clock = steady_now);

    void set_total(std::optional<std::uint64_t> total) override { total_ = total; }
    void begin_counting(std::uint64_t completed) override;
    // An event when the pace says one is due: a PROGRESS_STEP of new bytes,
    // or new bytes after PROGRESS_INTERVAL.
    void set_completed(std::uint64_t completed) override;
    void show_completed(std::uint64_t completed) override;

    // A download's: its events carry the next try until data flows again.
    void waiting_to_reconnect(std::uint64_t completed, std::optional<std::uint64_t> total, unsigned attempt,
                              unsigned attempts, std::chrono::milliseconds wait) override;
    void reconnected(std::uint64_t completed) override { show_completed(completed); }

private:
    InstallEvent event_at(std::uint64_t completed) const;

    ProgressSink& sink_;
    const ProgressPhase phase_;
    const MonotonicClock clock_;
    std::optional<std::uint64_t> total_;
    ProgressPace pace_;
};

}  // namespace launcher
