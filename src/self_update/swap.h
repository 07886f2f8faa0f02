// The swap of the running launcher for a newer one, and what every start
// does about a swap that did not finish.
//
// Beside the launcher L (its folder, its name) live, while a self-update is
// under way:
//   L.update  the new launcher as it downloads, and until it is swapped in
//   L.swap    the note of a swap: written before the first rename, removed
//             once the new launcher confirmed that its window is up
//   L.old     the previous launcher, renamed aside (a running executable can
//             be renamed on Windows, not replaced)
//   L.failed  a new launcher that was put back, until it can be removed
//
// The swap: the note, L renamed to L.old, L.update renamed to L, L started
// with CONFIRM_FLAG; the caller then exits. The new one confirms once its
// window is up (the note goes) and removes L.old at its next start. A start
// that finds the note of a launcher that was not started to confirm, or
// that never confirmed, puts L.old back in place and remembers the new file
// as refused, whichever of the two copies runs. The lock, the settings, the
// shortcuts (they name L) and the game are never touched.
//
// Main thread (the start) and GUI thread (the swap), one at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "self_update/release_file.h"

namespace launcher {

// The argument the swap starts the new launcher with.
inline constexpr std::string_view CONFIRM_FLAG = "--confirm-update";

struct SwapFiles {
    std::filesystem::path launcher;
    std::filesystem::path update;
    std::filesystem::path note;
    std::filesystem::path old;
    std::filesystem::path failed;
};

// The files of the launcher that runs from `running`: its own path, or L.old
// or L.failed when one of those copies was started.
SwapFiles swap_files_of(const std::filesystem::path& running);

// The steps of the swap, for tests that end the process after each.
enum class SwapStep { NoteWritten, RenamedAside, MovedIn, Started };

struct SwapOptions {
    // Starts the launcher now at L to confirm; the real one starts it with
    // CONFIRM_FLAG in its folder.
    std::function<Result<>(const std::filesystem::path&)> start_new;
    // Called after each step (tests); nothing when empty.
    std::function<void(SwapStep)> after_step;
    // A rename another program stands in the way of (an antivirus scanning
    // the new file) is tried again every retry_every for this long.
    std::chrono::milliseconds retry_for = std::chrono::seconds(10);
    std::chrono::milliseconds retry_every = std::chrono::milliseconds(250);
};

// The real start of the new launcher.
Result<> start_to_confirm(const std::filesystem::path& launcher);

// Swaps L.update (checked once more against `entry`'s size and SHA-256) in
// for L and starts it. On a failure every step done is undone, L is the old
// launcher again and the error says why (the next start tries again).
Result<> swap_in(const SwapFiles& files, const ReleaseEntry& entry, const SwapOptions& options);

// What the start found.
enum class StartRole {
    Normal,       // no swap under way (leftovers of a finished one removed)
    Confirming,   // the new launcher, started to confirm: confirm_swap() once the window is up
    RolledBack,   // a new launcher that never confirmed was put back
};
struct StartRecovery {
    StartRole role = StartRole::Normal;
    // RolledBack: this process is the refused new launcher; L is the old one
    // again and should be started in its place.
    bool start_old_instead = false;
};

// Run once at start, holding the instance lock, before the window. `running`
// is this process's executable, `confirming` whether it was started with
// CONFIRM_FLAG, `memory_file` the release memory (a rolled back launcher is
// remembered there as refused).
StartRecovery recover_at_start(const std::filesystem::path& running, bool confirming,
                               const std::filesystem::path& memory_file);

// The new launcher's window is up: the swap is done.
Result<> confirm_swap(const SwapFiles& files);

// The old launcher, its window closed and its lock let go after a swap,
// waits up to `wait` for the new one to confirm. A new launcher that does
// not (it cannot start, or it ends at once) is put back right then, as the
// next start would (recover_at_start), and the old one is started again in
// its place. Main thread.
inline constexpr std::chrono::seconds CONFIRM_WAIT{45};
void await_confirmation(const SwapFiles& files, const std::filesystem::path& memory_file,
                        std::chrono::milliseconds wait = CONFIRM_WAIT);

// For the tests under Wine, which end the real launcher after a step of its
// swap: the step named by LAUNCHER_TEST_SWAP_STOP_AFTER (note, aside, moved,
// started) ends the process there. Nothing when it is not set.
std::function<void(SwapStep)> swap_stop_from_environment();

}  // namespace launcher
