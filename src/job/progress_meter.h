// How far a step of a job has got, as counts: what the download, the unpack
// and the part fetch report, in the manner of 7-Zip's IProgress (a total and
// a completed count). They know nothing of the screen: the job layer's
// ProgressEvents (progress_events.h) turns the counts into its events.
//
// A meter is called from one thread only: the thread that runs the step
// (the install worker, launcher-cli's job thread, or the unpack's own thread
// behind a download). A step that counts on a pool of threads gathers the
// counts on its calling thread first.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace launcher {

class ProgressMeter {
public:
    virtual ~ProgressMeter() = default;

    // What the step counts to; none for a body of unknown length. Said
    // before the counts it belongs to, and again whenever it changes.
    virtual void set_total(std::optional<std::uint64_t> total) = 0;
    // A run of counts begins now, at `completed`: a response's body, the
    // decode of an archive. The counts that follow move on from it, and the
    // meter's pace of showing them starts again.
    virtual void begin_counting(std::uint64_t completed) = 0;
    // How far the step has got, each time it moves on; the meter decides
    // which of these counts are shown.
    virtual void set_completed(std::uint64_t completed) = 0;
    // The count as it is, shown at once: where a step starts or ends, so
    // that the bar starts and ends where the work does.
    virtual void show_completed(std::uint64_t completed) = 0;
};

// What a transfer that retries after a failure also reports.
class TransferMeter : public ProgressMeter {
public:
    // The connection failed and the transfer waits `wait` to try again: try
    // `attempt` of at most `attempts` (0: no end) comes next, resuming at
    // `completed` of `total`.
    virtual void waiting_to_reconnect(std::uint64_t completed, std::optional<std::uint64_t> total,
                                      unsigned attempt, unsigned attempts, std::chrono::milliseconds wait) = 0;
    // After such a wait, data flows again, at `completed`.
    virtual void reconnected(std::uint64_t completed) = 0;
};

}  // namespace launcher
