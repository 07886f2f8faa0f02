// A whole job run on its worker thread until its last event (Done or
// Failed), with every event it sent on the way: what the suites that drive
// install and repair jobs end to end look at. Called from the test's thread;
// the job runs on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

#include "install/install.h"
#include "job/progress.h"

namespace launcher {

namespace installer_test {

struct JobRunOptions {
    // What starts the job on its own thread: spawn_install or spawn_repair.
    void (*spawn)(InstallJob) = spawn_install;
    // How long the test waits for the last event; past it the run returns
    // the events so far (and a test that expects Done fails on them).
    std::chrono::milliseconds limit = std::chrono::seconds(120);
    // Hears each event as it arrives, before the run looks at the next; it
    // may cancel the job.
    std::function<void(const InstallEvent&)> on_event{};
    // Runs whenever no event is waiting, for tests that act on what the job
    // has done so far (files on disk, a held server).
    std::function<void()> meanwhile{};
};

struct JobRun {
    // In the order the job sent them; the last one last.
    std::vector<InstallEvent> events;
    // Events the job sent after its last one, while its worker still held
    // the channel: there should be none.
    std::size_t after_last = 0;
    // Repaints the job asked for, one per event it sent.
    int repaints = 0;

    // Done or Failed; null when the job had not ended within the limit.
    const InstallEvent* last() const;
};

// Starts `job` (its sink replaced by one feeding this run) and collects its
// events until the last one, then waits briefly for the worker to let go of
// the channel, counting anything it still sends.
JobRun run_to_last_event(InstallJob job, const JobRunOptions& options = {});

}  // namespace installer_test

}  // namespace launcher
