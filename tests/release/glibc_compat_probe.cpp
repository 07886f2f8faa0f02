// A program linked as the Linux release executables are (cmake/old-glibc.cmake)
// that uses what the glibc binding of cmake/glibc_compat.c touches: its start
// (constructors, each run once), a thrown exception (the unwinder's search for
// the tables), threads and a wait on the steady clock, the random device, stat.
// It prints what it saw, one line each, and ends with status 1 when something
// is off; glibc_compat_test.sh checks the lines and the versions it needs.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

int constructed = 0;
struct Counted {
    Counted() { ++constructed; }
};
Counted first, second;

// Its line shows that the executable's destructors run at exit.
struct SaysGoodbye {
    ~SaysGoodbye() { std::puts("destructors: ran"); }
} says_goodbye;

bool exception_caught() {
    try {
        throw std::runtime_error("thrown");
    } catch (const std::exception& e) {
        return std::string_view(e.what()) == "thrown";
    }
    return false;
}

bool thread_woke_the_wait() {
    std::mutex mutex;
    std::condition_variable woken;
    bool ready = false;
    std::thread waker([&] {
        std::lock_guard lock(mutex);
        ready = true;
        woken.notify_one();
    });
    {
        std::unique_lock lock(mutex);
        woken.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(60), [&] { return ready; });
    }
    waker.join();
    return ready;
}

}  // namespace

int main(int argc, char** argv) {
    bool fine = true;
    auto report = [&](const char* what, bool ok) {
        std::printf("%s: %s\n", what, ok ? "ok" : "FAILED");
        fine = fine && ok;
    };
    report("constructors once", constructed == 2);
    report("exception", exception_caught());
    report("thread and steady wait", thread_woke_the_wait());
    std::random_device random;
    report("random device", random() != random() || random() != random());
    std::error_code error;
    report("stat", argc > 0 && std::filesystem::is_regular_file(argv[0], error) &&
                       std::filesystem::file_size(argv[0], error) > 0 && !error);
    std::fflush(stdout);
    return fine ? 0 : 1;
}
