/*
 * Starts a job on its own thread with a fresh channel and polls that channel from the test's
 * thread, keeping events in order until one is no longer busy, the channel closes or the limit
 * passes. Only after a last event does a second, short loop wait for the worker to drop its
 * sender, counting whatever still arrives.
 */
#include "support/job_run.h"

#include <atomic>
#include <memory>
#include <thread>

namespace launcher {

namespace installer_test {

using namespace std::chrono_literals;

namespace {

constexpr auto POLL_INTERVAL = 5ms;
// How long the worker may keep its end of the channel after the last event.
constexpr auto RELEASE_WAIT = 1s;

}  // namespace

const InstallEvent* JobRun::last() const {
    if (events.empty() || is_busy(events.back())) return nullptr;
    return &events.back();
}

JobRun run_to_last_event(InstallJob job, const JobRunOptions& options) {
    auto channel = make_event_channel();
    // Shared with the worker, which may outlive this call when the job does
    // not end in time.
    auto repaints = std::make_shared<std::atomic<int>>(0);
    job.sink = ProgressSink(std::move(channel.sender), [repaints] { ++*repaints; });
    options.spawn(std::move(job));

    JobRun run;
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        InstallEvent event;
        const auto status = channel.receiver.try_receive(event);
        if (status == EventReceiver::Status::Received) {
            run.events.push_back(event);
            if (options.on_event) options.on_event(event);
            ended = !is_busy(event);
        } else if (status == EventReceiver::Status::Disconnected) {
            // The worker let go without a last event and nothing more can come, so the run ends at
            // once and last() gives null.
            break;
        } else {
            // Sleeping only when nothing is waiting lets a backlog of events drain without delay.
            if (options.meanwhile) options.meanwhile();
            std::this_thread::sleep_for(POLL_INTERVAL);
        }
    }
    if (ended) {
        const auto release_deadline = std::chrono::steady_clock::now() + RELEASE_WAIT;
        while (std::chrono::steady_clock::now() < release_deadline) {
            InstallEvent extra;
            const auto status = channel.receiver.try_receive(extra);
            if (status == EventReceiver::Status::Disconnected) break;
            if (status == EventReceiver::Status::Received) ++run.after_last;
            std::this_thread::sleep_for(POLL_INTERVAL);
        }
    }
    // Read after the release wait, so repaints asked for during it count too.
    run.repaints = repaints->load();
    return run;
}

}  // namespace installer_test

}  // namespace launcher
