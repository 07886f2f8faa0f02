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
