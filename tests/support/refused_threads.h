// A process whose thread starts the system refuses, for the tests of what a
// caller does when it gets no thread: its address space is limited to what
// it maps now and a little more, so that no new thread's stack (8 MiB) can
// be mapped, and pthread_create fails with its own EAGAIN, as on a system
// out of threads or memory. Unlike a limit on the number of processes, this
// one holds for root too.
//
// Only for the statement of a death test in the "threadsafe" style: a fresh
// process, in which no other thread runs and no stack of an ended thread is
// kept for reuse (glibc would hand that one out without mapping anything).
// Linux only.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <utility>

#include <gtest/gtest.h>

namespace launcher {

// Room left for the small allocations the code under test makes meanwhile.
inline constexpr rlim_t REFUSED_THREADS_SLACK = rlim_t{1} << 20;

// Runs `body` with thread starts refused and returns what it returned; the
// limit is lifted again before the return.
template <class Body>
auto with_thread_starts_refused(Body body) {
    std::ifstream statm("/proc/self/statm");
    rlim_t pages = 0;
    statm >> pages;
    rlimit before{};
    getrlimit(RLIMIT_AS, &before);
    rlimit limited = before;
    limited.rlim_cur = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + REFUSED_THREADS_SLACK;
    if (setrlimit(RLIMIT_AS, &limited) != 0) std::perror("setrlimit");
    auto result = body();
    setrlimit(RLIMIT_AS, &before);
    return result;
}

// Death tests in a fresh process each (see above).
inline void use_fresh_death_test_processes() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

}  // namespace launcher
