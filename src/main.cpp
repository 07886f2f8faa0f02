// The process entry of the windowed launcher: logging (standard output and
// launcher.log in the settings folder), the single-instance lock, the window,
// the exit status. No command-line arguments are read.
//
// Exit status 0 after a normal close and when another launcher already runs;
// 1 when no window or renderer can be made ("Error: ..." on standard error,
// and a message box that says why, what to try and where the log is: a
// double-click must never end in nothing).

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "gui/app.h"
#include "gui/assets.h"
#include "gui/message_box.h"
#include "gui/shell.h"
#include "settings/instance.h"
#include "settings/raise_request.h"
#include "settings/locations.h"

namespace launcher {

namespace {

// What the player reads when the window could not be made. Nearly always the
// graphics driver offers no OpenGL 3 (a virtual machine, Remote Desktop, the
// system's basic display driver).
std::string window_failure_text(const Error& error) {
    return fmt::format(
        "The launcher's window could not be opened: {:#}.\n\n"
        "The graphics driver may offer no OpenGL 3, as on a virtual machine, over Remote Desktop or with a basic "
        "display driver. Update the graphics driver (from the maker of the graphics card) and start the launcher "
        "again.\n\n"
        "The log is in {}",
        error, display_path(log_file()));
}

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
        // The running launcher's window comes forward; the box only where
        // it does not answer.
        if (!request_raise(config_dir())) show_info_box(APPLICATION_NAME, ALREADY_RUNNING_TEXT);
        return 0;
    }
    // The log file opens only now that this launcher holds the lock, so that
    // a second launcher, which only shows the box above, never appends to or
    // rotates the running one's file. Without a usable lock (Unguarded) it
    // opens all the same: that is when a support log is needed most. The
    // lines logged so far (the lock's warning among them) go in first.
    if (auto opened = logging::open_file(log_file()); !opened) {
        logging::app().warn("no log file: {:#}", opened.error());
    }
    logging::app().info("{} {} started, settings in {}", APPLICATION_NAME, LAUNCHER_VERSION,
                        display_path(config_dir()));

    Result<> shown;
    try {
        WindowOptions options;
        options.title = std::string(APPLICATION_NAME);
        options.icon = window_icon();
        options.centred = true;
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
        // Standard error is for a console; a GUI launcher.exe has none, so
        // the reason goes into the log file as well.
        logging::app().error("the window could not be shown: {:#}", shown.error());
        fmt::print(stderr, "Error: {:#}\n", shown.error());
        std::fflush(stderr);
        show_error_box(APPLICATION_NAME, window_failure_text(shown.error()));
        return 1;
    }
    return 0;
}

}  // namespace

}  // namespace launcher

int main() { launcher::end_process(launcher::run()); }
