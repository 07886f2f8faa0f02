#include "settings/raise_request.h"

#include <fstream>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

fs::path request_path(const fs::path& folder) { return folder / RAISE_REQUEST_NAME; }

bool exists_here(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

bool request_raise(const fs::path& folder, std::chrono::milliseconds wait) {
    const fs::path request = request_path(folder);
    // The running launcher may take its window to the front only when the
    // launcher the player just started lets it (Windows' foreground rule).
    platform::allow_foreground_to_others();
    {
        std::ofstream out(request, std::ios::binary | std::ios::trunc);
        out << "raise\n";
        if (!out) {
            logging::instance().warn("cannot ask the running launcher to come forward: cannot write {}",
                                     display_path(request));
            return false;
        }
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        if (!exists_here(request)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::error_code ec;
    const bool taken_back = fs::remove(request, ec);
    // Gone already: taken in the very last moment, answered after all.
    return !taken_back && !ec;
}

struct RaiseWatch::Shared {
    std::atomic<bool> stop{false};
    std::atomic<int> pending{0};
};

RaiseWatch::RaiseWatch(fs::path folder, std::function<void()> wake) : shared_(std::make_shared<Shared>()) {
    auto thread = platform::start_thread([shared = shared_, folder = std::move(folder), wake = std::move(wake)] {
        const fs::path request = request_path(folder);
        while (!shared->stop.load()) {
            std::error_code ec;
            if (exists_here(request)) {
                // Heard before the file goes: the other start takes its
                // going for the answer.
                logging::instance().info("another start of the launcher: bringing the window forward");
                shared->pending.fetch_add(1);
                if (wake) wake();
                fs::remove(request, ec);
                if (ec && exists_here(request)) {
                    logging::instance().warn("cannot take the request of another start ({}): no longer watching {}",
                                             ec.message(), display_path(request));
                    return;
                }
            }
            std::this_thread::sleep_for(RAISE_LOOK_INTERVAL);
        }
    });
    if (!thread) {
        logging::instance().warn("a second start cannot bring this window forward: {:#}", thread.error());
        return;
    }
    // The thread owns its share of the state; it ends within a look after
    // the watch has gone.
    thread->detach();
}

RaiseWatch::~RaiseWatch() { shared_->stop.store(true); }

bool RaiseWatch::requested() {
    int pending = shared_->pending.load();
    while (pending > 0 && !shared_->pending.compare_exchange_weak(pending, pending - 1)) {
    }
    return pending > 0;
}

}  // namespace launcher
