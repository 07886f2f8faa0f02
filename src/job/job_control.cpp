#include "job/job_control.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace launcher {

namespace {

template <class T>
void erase_one(std::vector<T*>& list, T* item) {
    if (auto found = std::ranges::find(list, item); found != list.end()) list.erase(found);
}

}  // namespace

// Locks are only ever taken in one order, so that a cancel and the waits it
// ends cannot block each other: a waiter's own mutex, then a control's
// mutex (a whole job's before its parts'), then a condition's inner_.
struct JobControl::State {
    std::atomic<bool> stopped{false};
    // The control this one is a part of; kept alive until this one has left
    // its list.
    std::shared_ptr<State> whole;
    Mutex mutex;
    // Whom a cancel wakes (a condition once per wait on it) and stops with
    // this control.
    std::vector<JobCondition*> waiting GUARDED_BY(mutex);
    std::vector<State*> parts GUARDED_BY(mutex);

    // The pause and the retry nudges live in the whole job's state (a part
    // reads its whole's): a waiter's own mutex, taken before `mutex`.
    Mutex hold_mutex;
    bool paused GUARDED_BY(hold_mutex) = false;
    unsigned holders GUARDED_BY(hold_mutex) = 0;
    std::uint64_t nudges GUARDED_BY(hold_mutex) = 0;
    JobCondition hold_changed;

    State& root() {
        State* state = this;
        while (state->whole) state = state->whole.get();
        return *state;
    }

    ~State() {
        if (!whole) return;
        MutexLock lock(whole->mutex);
        erase_one(whole->parts, this);
    }

    void stop() {
        // The flag comes first: a wait that registers after the list below
        // was read sees it when it checks.
        if (stopped.exchange(true)) return;
        MutexLock lock(mutex);
        for (JobCondition* condition : waiting) condition->wake();
        for (State* part : parts) part->stop();
    }
};

JobControl::JobControl() : state_(std::make_shared<State>()) {}

void JobControl::cancel() const { state_->stop(); }

bool JobControl::cancelled() const { return state_->stopped.load(); }

JobControl JobControl::part() const {
    JobControl part;
    part.state_->whole = state_;
    MutexLock lock(state_->mutex);
    state_->parts.push_back(part.state_.get());
    // Nobody waits on the part yet: the flag alone carries a cancel that
    // came before it.
    if (state_->stopped.load()) part.state_->stopped.store(true);
    return part;
}

Result<> JobControl::pause(std::chrono::milliseconds wait) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    Mutex mutex;
    JobCondition nothing;  // only the cancel or the deadline ends the wait
    MutexLock lock(mutex);
    while (!cancelled() && std::chrono::steady_clock::now() < until) nothing.wait_until(lock, *this, until);
    return check();
}

void JobControl::pause_job() const {
    State& root = state_->root();
    {
        MutexLock lock(root.hold_mutex);
        root.paused = true;
    }
    root.hold_changed.notify_all();
}

void JobControl::resume() const {
    State& root = state_->root();
    {
        MutexLock lock(root.hold_mutex);
        root.paused = false;
    }
    root.hold_changed.notify_all();
}

bool JobControl::paused() const {
    State& root = state_->root();
    MutexLock lock(root.hold_mutex);
    return root.paused;
}

bool JobControl::holding() const {
    State& root = state_->root();
    MutexLock lock(root.hold_mutex);
    return root.paused && root.holders > 0;
}

Result<> JobControl::wait_while_paused() const {
    State& root = state_->root();
    {
        MutexLock lock(root.hold_mutex);
        if (!root.paused) return check();
        ++root.holders;
    }
    // Whoever waits for the pause to reach the job hears of this holder.
    root.hold_changed.notify_all();
    MutexLock lock(root.hold_mutex);
    while (root.paused && !cancelled()) root.hold_changed.wait(lock, *this);
    --root.holders;
    return check();
}

bool JobControl::wait_until_holding(std::chrono::milliseconds wait) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    State& root = state_->root();
    MutexLock lock(root.hold_mutex);
    while (root.paused && root.holders == 0 && !cancelled() && std::chrono::steady_clock::now() < until)
        root.hold_changed.wait_until(lock, *this, until);
    return root.holders > 0;
}

Result<bool> JobControl::wait_to_retry(std::chrono::milliseconds wait, std::uint64_t& seen) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    State& root = state_->root();
    MutexLock lock(root.hold_mutex);
    while (!cancelled() && root.nudges == seen && (root.paused || std::chrono::steady_clock::now() < until)) {
        if (root.paused)
            root.hold_changed.wait(lock, *this);
        else
            root.hold_changed.wait_until(lock, *this, until);
    }
    TRY(check());
    if (root.nudges == seen) return false;
    seen = root.nudges;
    return true;
}

std::uint64_t JobControl::retry_requests() const {
    State& root = state_->root();
    MutexLock lock(root.hold_mutex);
    return root.nudges;
}

void JobControl::retry_now() const {
    State& root = state_->root();
    {
        MutexLock lock(root.hold_mutex);
        ++root.nudges;
    }
    root.hold_changed.notify_all();
}

void JobCondition::notify_all() {
    // Taking inner_ orders this after a waiter that checked its state and
    // is on its way to sleep: it sleeps by the time the notify comes.
    { std::lock_guard inner(inner_); }
    changed_.notify_all();
}

void JobCondition::wake() { notify_all(); }

template <class Sleep>
void JobCondition::wait_with(MutexLock& lock, const JobControl& control, Sleep sleep) {
    JobControl::State& state = *control.state_;
    {
        MutexLock registered(state.mutex);
        state.waiting.push_back(this);
    }
    bool slept = false;
    {
        std::unique_lock inner(inner_);
        if (!state.stopped.load()) {
            lock.unlock();
            slept = true;
            sleep(inner);
        }
    }
    // inner_ is free again before the waiter's mutex is taken: a notifier
    // may hold that one while it takes inner_.
    if (slept) lock.lock();
    MutexLock registered(state.mutex);
    erase_one(state.waiting, this);
}

void JobCondition::wait(MutexLock& lock, const JobControl& control) {
    wait_with(lock, control, [this](std::unique_lock<std::mutex>& inner) { changed_.wait(inner); });
}

void JobCondition::wait_until(MutexLock& lock, const JobControl& control,
                              std::chrono::steady_clock::time_point deadline) {
    wait_with(lock, control,
              [this, deadline](std::unique_lock<std::mutex>& inner) { changed_.wait_until(inner, deadline); });
}

}  // namespace launcher
