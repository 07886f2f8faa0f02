#include "base/mutex.h"

#include <condition_variable>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace launcher {

namespace {

TEST(Mutex, OneHolderAtATime) {
    Mutex mutex;
    std::uint64_t count = 0;  // a plain counter: only the mutex keeps the threads' increments apart
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < ROUNDS; ++i) {
                MutexLock lock(mutex);
                std::uint64_t seen = count;
                std::this_thread::yield();
                count = seen + 1;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(count, std::uint64_t{THREADS} * ROUNDS);
}

// The waiter holds the lock from before its first look at `ready` to after
// its last; this thread can take the mutex, see `waiting` and set `ready`
// only because each wait gives the mutex back until it wakes.
TEST(Mutex, AConditionVariableWaitGivesTheMutexBackUntilItWakes) {
    Mutex mutex;
    std::condition_variable_any changed;
    bool waiting = false;
    bool ready = false;
    int waits = 0;

    std::thread waiter([&] {
        MutexLock lock(mutex);
        waiting = true;
        changed.notify_all();
        while (!ready) {
            changed.wait(lock);
            ++waits;
        }
    });
    {
        MutexLock lock(mutex);
        while (!waiting) changed.wait(lock);
        ready = true;
        changed.notify_all();
    }
    waiter.join();
    EXPECT_GE(waits, 1);
}

// A lock given back early lets another thread in, can be taken again, and
// still gives the mutex back at the end of its scope.
TEST(Mutex, ALockGivenBackEarlyCanBeTakenAgain) {
    Mutex mutex;
    int value = 0;
    {
        MutexLock lock(mutex);
        lock.unlock();
        std::thread([&] {
            MutexLock other(mutex);
            value = 1;
        }).join();
        lock.lock();
        value += 1;
    }
    std::thread([&] {
        MutexLock again(mutex);
        value += 1;
    }).join();
    EXPECT_EQ(value, 3);
}

}  // namespace

}  // namespace launcher
