// The control of one install job: whoever started it (the screen's Cancel,
// launcher-cli's Ctrl-C) asks it to stop, every step of the job asks
// "cancelled?" between reads, chunks and entries, and every step that waits
// (for bytes still arriving, for a segment's place, for the next try of a
// download) waits on a JobCondition, which the cancel wakes at once: none of
// these waits looks at the control on a timer. (An HTTPS transfer waiting
// for the network hears of the cancel at libcurl's next progress call, which
// comes about once a second.)
//
// The job may also be paused: every step that waits for bytes (the
// download's transfers, the unpack reading arriving bytes behind it) holds
// still until it is resumed or cancelled. A pause is no failure and leaves
// nothing undone: the download closes its connection and continues, once
// resumed, from where the file got to.
//
// A JobControl is a small handle: copies share one state, so the starter and
// the worker (and the unpack's decoding threads) each hold one. A part()
// of it stops with it and may also be stopped alone (a scan that its owner
// no longer needs). Every member may be called from any thread; cancel() is
// never undone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace launcher {

// The failure text of a job, or of one of its steps, stopped by its control.
inline constexpr std::string_view CANCELLED_TEXT = "cancelled";
// What the screen and launcher-cli report for a cancelled job.
inline constexpr std::string_view CANCELLED_REPORT = "Cancelled";

class JobCondition;

class JobControl {
public:
    JobControl();

    // Asks the job (and every part of it) to stop, and wakes each of its
    // waits. Never blocks for long: it takes no lock a waiter holds while
    // it waits.
    void cancel() const;
    bool cancelled() const;

    // The one error of a step that stopped because it was asked to.
    static Error cancelled_error() { return Error(std::string(CANCELLED_TEXT), ErrorKind::Cancelled); }
    // Nothing while the job runs, the cancelled error once it was asked to
    // stop: TRY(control.check()) at a step's boundaries.
    Result<> check() const {
        if (cancelled()) return std::unexpected(cancelled_error());
        return {};
    }

    // A control for one part of the job: cancelled whenever this one is
    // (already, or later), and also by its own cancel(), which leaves this
    // one running.
    JobControl part() const;

    // Waits `wait`, or less when the job is cancelled meanwhile; the
    // cancelled error then.
    Result<> pause(std::chrono::milliseconds wait) const;

    // Pauses the job (and every part of it) until resume(); either may come
    // from any thread, any number of times.
    void pause_job() const;
    void resume() const;
    bool paused() const;
    // Returns at once while the job runs; while it is paused, once it is
    // resumed. The cancelled error when it is cancelled meanwhile.
    Result<> wait_while_paused() const;
    // Whether a step holds still in wait_while_paused() now: a pause has
    // reached the job (its connection closed) rather than only been asked.
    bool holding() const;
    // Waits, no longer than `wait`, until a step holds still for the pause
    // asked; false when none did by then (a step that does not wait for
    // bytes, such as an unpack of a whole archive, carries on).
    bool wait_until_holding(std::chrono::milliseconds wait) const;

    // The wait before a download tries again: `wait` long, ended early by a
    // retry_now() past the count `seen` (true then, and `seen` moves on to
    // it) or a cancel (the cancelled error). While the job is paused it
    // lasts until the job is resumed too.
    Result<bool> wait_to_retry(std::chrono::milliseconds wait, std::uint64_t& seen) const;
    // The player's "Retry now": ends the wait_to_retry() under way at once.
    void retry_now() const;
    // How many retry_now() there have been: where a wait starts counting.
    std::uint64_t retry_requests() const;

    // Two controls are equal when they control the same job (or part).
    bool operator==(const JobControl&) const = default;

private:
    struct State;
    friend class JobCondition;
    std::shared_ptr<State> state_;
};

// A condition variable whose waits also end when a job's control is
// cancelled. Used as std::condition_variable is, with the waiter's own Mutex
// guarding what it waits for: the waiter checks that state (and cancelled())
// under its lock, waits, and checks again, since a wait may also end for
// nothing. A change made under that mutex and followed by notify_all() is
// never missed, nor is a cancel. Any thread; waits may come from several at
// once.
class JobCondition {
public:
    JobCondition() = default;
    JobCondition(const JobCondition&) = delete;
    JobCondition& operator=(const JobCondition&) = delete;

    void notify_all();

    // One wait on `lock` (held): until a notify_all(), `control`'s cancel
    // (at once when it is cancelled already), or for nothing.
    void wait(MutexLock& lock, const JobControl& control);
    // The same, ending no later than `deadline`.
    void wait_until(MutexLock& lock, const JobControl& control,
                    std::chrono::steady_clock::time_point deadline);

private:
    friend class JobControl;
    // Woken by a cancel: a waiter checks the control under inner_ before it
    // sleeps, and the cancel notifies under inner_ after it set the flag.
    void wake();
    // Gives `lock` back while it sleeps and takes it again before it
    // returns, as a condition variable's wait does: the analysis cannot
    // follow a lock handed in, so it is left out of it.
    template <class Sleep>
    void wait_with(MutexLock& lock, const JobControl& control, Sleep sleep) NO_THREAD_SAFETY_ANALYSIS;

    std::mutex inner_;
    std::condition_variable changed_;
};

}  // namespace launcher
