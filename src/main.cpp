// The process entry of the windowed launcher: logging (standard output and
// launcher.log in the settings folder), the single-instance lock, the window,
// the exit status, and the self-update's part of a start (self_update/swap.h):
// a swap that did not finish is put right before the window opens. The one
// argument read is CONFIRM_FLAG, with which a swap starts the new launcher.
//
// Exit status 0 after a normal close and when another launcher already runs;
// 1 when no window or renderer can be made ("Error: ..." on standard error,
// and a message box that says why, what to try and where the log is: a
// double-click must never end in nothing).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "gui/app.h"
#include "gui/assets.h"
#include "gui/message_box.h"
#include "gui/shell.h"
#include "self_update/release_memory.h"
#include "self_update/swap.h"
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

// How long a new launcher started by a swap waits for the old one, which
// started it, to end and let go of the lock.
constexpr auto CONFIRM_LOCK_WAIT = std::chrono::seconds(30);
constexpr auto LOCK_RETRY = std::chrono::milliseconds(100);

InstanceLock acquire_lock(bool confirming) {
    InstanceLock lock = acquire_instance_lock();
    const auto give_up = std::chrono::steady_clock::now() + CONFIRM_LOCK_WAIT;
    while (confirming && lock.kind == InstanceLock::Kind::AlreadyRunning && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(LOCK_RETRY);
        lock = acquire_instance_lock();
    }
    return lock;
}

int run(bool confirming) {
    logging::install();

    InstanceLock lock = acquire_lock(confirming);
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

    // A swap that did not finish is put right, whichever copy runs.
    const Result<std::filesystem::path> executable = platform::module_path();
    StartRecovery recovery;
    if (executable) recovery = recover_at_start(*executable, confirming, config_dir() / RELEASE_MEMORY_FILE_NAME);
    if (recovery.start_old_instead) {
        // This is the new launcher that was put aside; the old one runs in
        // its place.
        if (lock.kind == InstanceLock::Kind::Held) lock.handle.close();
        const std::filesystem::path old = swap_files_of(*executable).launcher;
        if (auto started = platform::start_program(old, "", old.parent_path()); !started) {
            logging::app().error("cannot start the previous launcher {}: {}", display_path(old), started.error().text);
            return 1;
        }
        return 0;
    }

    // Set when the screen swapped a new launcher in and started it.
    std::optional<SwapFiles> swapped;
    Result<> shown;
    try {
        WindowOptions options;
        options.title = std::string(APPLICATION_NAME);
        options.icon = window_icon();
        options.centred = true;
        // The factory builds the fonts for the display's pixel density, the look
        // and the state; the shell uploads the font atlas after it.
        shown = run_window(options, [&](Gui& gui) -> std::unique_ptr<Screen> {
            ScreenServices services = ScreenServices::real();
            services.confirm_swap = recovery.role == StartRole::Confirming;
            services.swapped = [&swapped](const SwapFiles& files) { swapped = files; };
            return std::make_unique<LauncherState>(gui, std::move(services));
        });
    } catch (const std::exception& broken_build) {
        // Only a build with a broken built-in picture gets here.
        shown = fail(broken_build.what());
    }

    // A download under way when the window closed continues next time: the
    // player hears so now that the window has gone.
    if (auto note = take_closing_note()) show_info_box(APPLICATION_NAME, *note);

    // Closing the handle releases the lock; the file stays on disk.
    if (lock.kind == InstanceLock::Kind::Held) lock.handle.close();
    // The new launcher takes the lock now; this one stays, windowless, until
    // it has confirmed, and puts itself back if it never does.
    if (swapped) await_confirmation(*swapped, config_dir() / RELEASE_MEMORY_FILE_NAME);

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

int main(int argc, char** argv) {
    const bool confirming = argc > 1 && std::string_view(argv[1]) == launcher::CONFIRM_FLAG;
    launcher::end_process(launcher::run(confirming));
}
