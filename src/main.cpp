// The process entry of the windowed launcher: logging, the single-instance
// lock, the window, the exit status. No command-line arguments are read.
//
// Exit status 0 after a normal close and when another launcher already runs;
// 1 when no window or renderer can be made ("Error: ..." on standard error).

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "app.h"
#include "assets.h"
#include "build_config.h"
#include "instance.h"
#include "log.h"
#include "platform.h"
#include "shell.h"

namespace launcher {

namespace {

// Ends the process at once. An install worker that is still running is not
// waited for; leaving through _Exit skips the static destructors (libcurl's
// and OpenSSL's among them) that a worker in the middle of a transfer could
// otherwise trip over. Log lines are flushed as they are written.
[[noreturn]] void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

int run() {
    logging::install();

    InstanceLock lock = acquire_instance_lock();
    if (lock.kind == InstanceLock::Kind::AlreadyRunning) {
        platform::show_info_box(APPLICATION_NAME, ALREADY_RUNNING_TEXT);
        return 0;
    }

    Result<> shown;
    try {
        WindowOptions options;
        options.title = std::string(APPLICATION_NAME);
        options.icon = window_icon();
        // The factory builds the fonts for the display's pixel density, the look
        // and the state; the shell uploads the font atlas after it.
        shown = run_window(options, make_launcher_state);
    } catch (const std::exception& broken_build) {
        // Only a build with a broken built-in picture gets here.
        shown = fail(broken_build.what());
    }

    // Closing the handle releases the lock; the file stays on disk.
    if (lock.kind == InstanceLock::Kind::Held) lock.handle.close();

    if (!shown) {
        fmt::print(stderr, "Error: {:#}\n", shown.error());
        return 1;
    }
    return 0;
}

}  // namespace

}  // namespace launcher

int main() { launcher::end_process(launcher::run()); }
