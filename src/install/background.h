// One question asked on a thread of its own, its answer handed to the GUI
// thread: what the screen asks at start (the install's size before Install,
// the installed files against the record) without ever waiting for it.
//
// The body runs on a detached thread with the query's JobControl; the GUI
// thread polls the handle once a frame. cancel() (or dropping the handle)
// makes a body that checks its control stop, and its answer is never handed
// over. poll() and running() may be called from any one thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "base/platform.h"
#include "job/job_control.h"

namespace launcher {

template <class T>
class Background {
public:
    Background() = default;
    Background(Background&&) noexcept = default;
    Background& operator=(Background&& other) noexcept {
        if (this != &other) {
            if (shared_) control_.cancel();
            shared_ = std::move(other.shared_);
            control_ = std::move(other.control_);
        }
        return *this;
    }
    ~Background() {
        if (shared_) control_.cancel();
    }

    // The answer once the body has returned one, exactly once.
    std::optional<T> poll() {
        if (!shared_) return std::nullopt;
        MutexLock lock(shared_->mutex);
        if (!shared_->answer || shared_->taken) return std::nullopt;
        shared_->taken = true;
        return std::move(shared_->answer);
    }
    // True until the body has returned.
    bool running() const {
        if (!shared_) return false;
        MutexLock lock(shared_->mutex);
        return !shared_->ended;
    }
    void cancel() const { control_.cancel(); }
    bool cancelled() const { return control_.cancelled(); }

    // Runs `body(control)` on a new detached thread; `repaint` is called once
    // its answer is there. A body that answers nothing (none), is cancelled,
    // or whose thread cannot start hands over nothing.
    static Background start(std::string_view what, std::function<std::optional<T>(const JobControl&)> body,
                            std::function<void()> repaint = {}) {
        Background query;
        query.shared_ = std::make_shared<Shared>();
        auto thread = platform::start_thread([shared = query.shared_, control = query.control_,
                                              body = std::move(body), repaint = std::move(repaint)] {
            std::optional<T> answer = body(control);
            const bool hand_over = answer && !control.cancelled();
            {
                MutexLock lock(shared->mutex);
                if (hand_over) shared->answer = std::move(answer);
                shared->ended = true;
            }
            if (hand_over && repaint) repaint();
        });
        if (!thread) {
            logging::install_log().warn("cannot start the {}: {:#}", what, thread.error());
            MutexLock lock(query.shared_->mutex);
            query.shared_->ended = true;
            return query;
        }
        thread->detach();
        return query;
    }

private:
    struct Shared {
        Mutex mutex;
        std::optional<T> answer GUARDED_BY(mutex);
        bool ended GUARDED_BY(mutex) = false;
        bool taken GUARDED_BY(mutex) = false;
    };
    std::shared_ptr<Shared> shared_;
    JobControl control_;
};

}  // namespace launcher
