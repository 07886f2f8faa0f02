// How fast a transfer goes and how long it still takes, for people.
//
// A TransferRate is fed the absolute byte count of each progress event as it
// is taken in (download or unpack), reads the time from an injectable clock,
// and keeps a smoothed rate: each span between two samples contributes its own
// rate, weighted by how long the span was (an exponential average with a time
// constant of RATE_SMOOTHING). The rate counts as settled only once the phase
// has run for RATE_SETTLE_TIME and given RATE_SETTLE_SAMPLES spans; before that
// the texts leave it out rather than show a wild first guess. When no bytes
// have come for a while, the rate decays as if a span without bytes had ended
// now, so a stalled transfer does not keep promising its old speed.
//
// The texts: "12.0 MB / 22.9 MB · 3.1 MB/s · 4 s left" (counts with
// format_bytes; the rate only once settled; the time left only with a known
// total). One TransferRate belongs to one phase of one job on one thread
// (the screen's GUI thread, or launcher-cli's main thread); it is not shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "job/progress_pace.h"

namespace launcher {

// The time constant of the smoothing: spans older than a few of these hardly
// count any more.
inline constexpr std::chrono::milliseconds RATE_SMOOTHING{2000};
// A phase's rate is shown only after this much time since its first sample...
inline constexpr std::chrono::milliseconds RATE_SETTLE_TIME{1500};
// ...and this many spans.
inline constexpr int RATE_SETTLE_SAMPLES = 3;
// Samples closer together than this are folded into the next span, so that
// several events taken in within one frame do not make a span of no time.
inline constexpr std::chrono::milliseconds RATE_MIN_SPAN{100};
// With no new sample for this long, the rate starts to decay.
inline constexpr std::chrono::milliseconds RATE_STALL_AFTER{1500};
// Estimates beyond this are no help to anyone and are left out.
inline constexpr std::chrono::hours TIME_LEFT_LIMIT{100};

class TransferRate {
public:
    explicit TransferRate(MonotonicClock clock = steady_now);

    // Takes in the phase's absolute count at the clock's now. A count lower
    // than the last one starts the estimate afresh (a new phase).
    void add(std::uint64_t done);
    // Forgets everything: the next sample starts a new estimate.
    void reset();

    // Bytes per second, once settled; nothing before.
    std::optional<double> bytes_per_second() const;
    // Time until `remaining` more bytes have passed at the settled rate,
    // rounded up to whole seconds; nothing when unsettled, when the rate is
    // zero, when nothing remains, or when the estimate passes TIME_LEFT_LIMIT.
    std::optional<std::chrono::seconds> time_left(std::uint64_t remaining) const;

    // The last count taken in.
    std::uint64_t last_done() const { return last_done_; }

private:
    MonotonicClock clock_;
    bool started_ = false;
    std::chrono::steady_clock::time_point first_time_{};
    std::chrono::steady_clock::time_point anchor_time_{};  // start of the open span
    std::uint64_t anchor_done_ = 0;
    std::uint64_t last_done_ = 0;
    int spans_ = 0;
    double rate_ = 0.0;
    bool settled_ = false;
};

// "3.1 MB/s": whole bytes per second below 1000 ("512 B/s"), else one
// decimal in the byte counts' units (KB, MB, GB, TB of 1024), the next unit
// from 1000 of the smaller on ("1011.7 KB/s" reads "1.0 MB/s").
std::string format_rate(double bytes_per_second);

// "4 s left" below a minute; "2 min left" below an hour (whole minutes,
// rounded up); "1 h 5 min left" or "3 h left" from there on.
std::string format_time_left(std::chrono::seconds left);

// Which figures follow the byte counts: the rate and the time left while
// downloading, only the time left while unpacking.
enum class RateShown { RateAndTimeLeft, TimeLeftOnly };

// The status row's text for a transfer: "done / total", or "done" alone when
// the total is unknown, followed by " · rate" and " · time left" as far as the
// estimate and `shown` allow.
std::string transfer_status_text(std::uint64_t done, std::optional<std::uint64_t> total, const TransferRate& rate,
                                 RateShown shown = RateShown::RateAndTimeLeft);

// The status word of a download that lost its connection and waits to try
// again in `next_try` (rounded up to whole seconds): "No connection · next
// try in 4 s", "No connection · trying again" once the wait is over. It
// shows no rate and no time left: nothing arrives.
std::string no_connection_text(std::chrono::milliseconds next_try);

}  // namespace launcher
