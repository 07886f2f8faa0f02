// What the screen knows of the install folder while no job runs, and the
// lines and labels that follow from it: before Install the sizes an install
// would take ("135.6 MB to download · 435.6 MB on disk · 50.1 GB free"), a
// download the cache keeps ("Resume", "40.9 MB of 135.6 MB kept"), files of
// an installed game that a look at start found missing or damaged
// ("Repair"), what a repair did, and the moment after "Play" when clicks are
// ignored ("Starting…").
//
// The sizes and the look are asked in the background (install/background.h);
// the GUI thread starts them, polls them once a frame and never waits.
// Everything here runs on the GUI thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "gui/app.h"

namespace launcher {

// Asks anew about the current install folder: the kept download at once; in
// the background the sizes an install would take (while the game is not
// there) or the look at the installed files (while it is). What was known of
// another folder is dropped.
void learn_folder(LauncherState& state);

// The logic step: takes in the background answers once they are there.
// A look that found differing files offers Repair and, on a screen with no
// other message, says so. Never waits.
void poll_folder_facts(LauncherState& state);

// After a job's end: a kept download is asked again (a cancelled or failed
// download keeps its bytes), the look's findings are mended or moot.
void folder_after_job(LauncherState& state);

// The line under the install path; empty when nothing is known (no server
// answered and nothing is kept). Only while no job runs and the game is not
// installed.
std::string folder_facts_line(const LauncherState& state);

// The main action when the game is not installed: "Resume" where the cache
// keeps part of the download, "Retry" after a failure, else "Install".
std::string_view install_label(const LauncherState& state);

// What a repair or update that finished in place says on the message line:
// "2 files repaired, 18.4 MB downloaded", or that it found nothing to mend.
std::string repair_end_text(const RepairReport& report, bool update);

// How long "Play" shows "Starting…" and ignores clicks after it started
// the game.
inline constexpr std::chrono::seconds PLAY_SETTLE_TIME{3};
// "Play" is in its moment after a start.
bool play_is_settling(const LauncherState& state);
// "Play", or "Starting…" while it settles.
std::string_view play_label(const LauncherState& state);

// True while a background question of the state is still running.
bool folder_questions_running(const LauncherState& state);
// Cancels them (their threads end soon after and hand over nothing).
void cancel_folder_questions(LauncherState& state);

inline constexpr std::string_view PLAY_LABEL = "Play";
// RESUME_LABEL (app.h), the word of a paused download's button, is also
// the main action of a download the cache keeps.
inline constexpr std::string_view REPAIR_LABEL = "Repair";
inline constexpr std::string_view STARTING_LABEL = "Starting\u2026";

}  // namespace launcher
