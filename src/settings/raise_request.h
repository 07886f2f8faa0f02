// A second start brings the running launcher's window forward. The second
// launcher, refused by the single-instance lock (instance.h), leaves a small
// request file beside the lock ("launcher.raise") and waits a moment; the
// running one watches for it, takes it away (its answer) and raises its
// window. A request no one answers in that moment (an older launcher, a
// launcher busy past it) is taken back, and the second launcher says in
// its box that the launcher is already running, as before.
//
// request_raise runs on the second launcher's main thread. RaiseWatch runs a
// thread of its own that looks for the file a few times a second; its
// requested() may be called from any thread (the GUI thread, once a frame).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace launcher {

inline constexpr std::string_view RAISE_REQUEST_NAME = "launcher.raise";
// How long the second launcher waits for the answer.
inline constexpr std::chrono::milliseconds RAISE_ANSWER_WAIT{2000};
// How often the running one looks for a request.
inline constexpr std::chrono::milliseconds RAISE_LOOK_INTERVAL{200};

// Leaves the request in `folder` and waits up to `wait` for the running
// launcher to take it; true when it did. The request does not outlive the
// call either way.
bool request_raise(const std::filesystem::path& folder, std::chrono::milliseconds wait = RAISE_ANSWER_WAIT);

// Watches `folder` for requests while it lives; `wake` is called (on the
// watch's thread) after each one taken.
class RaiseWatch {
public:
    RaiseWatch(std::filesystem::path folder, std::function<void()> wake);
    ~RaiseWatch();
    RaiseWatch(const RaiseWatch&) = delete;
    RaiseWatch& operator=(const RaiseWatch&) = delete;

    // True once for each request taken since the last call.
    bool requested();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace launcher
