// A mutex and its scoped lock that clang's thread-safety analysis knows.
//
// libstdc++'s std::mutex carries no capability attributes, so clang cannot
// check a member that is GUARDED_BY one. Mutex is a std::mutex that does, and
// MutexLock holds it for a scope:
//
//   Mutex mutex_;
//   bool ready_ GUARDED_BY(mutex_) = false;
//   std::condition_variable_any changed_;
//
//   MutexLock lock(mutex_);
//   while (!ready_) changed_.wait(lock);
//
// A MutexLock is BasicLockable, so std::condition_variable_any waits on it:
// the wait gives the mutex back while it sleeps and takes it again before it
// returns. Wait in a loop as above rather than with a predicate: the analysis
// sees the loop's reads under the lock, but takes a predicate lambda for a
// function of its own that holds nothing.
//
// Any thread may lock; a MutexLock is used on the thread that made it.
#pragma once

#include <mutex>

#include "base/thread_annotations.h"

namespace launcher {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Holds `mutex` from its construction to the end of its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Gives the mutex back for a while and takes it again, as a condition
    // variable's wait does; the destructor gives back only what is held.
    void unlock() RELEASE() {
        held_ = false;
        mutex_.unlock();
    }
    void lock() ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }

private:
    Mutex& mutex_;
    bool held_ = true;
};

}  // namespace launcher
