// The launcher screen: the state behind the window and what the panel does.
//
// LauncherState is the one object behind the window. The shell builds it once
// through make_launcher_state (on the GUI thread, after the window and the
// renderer exist) and calls poll() (the logic step, poll_install_events and
// poll_update_check) and draw() (the UI step: the window frame, frame.h,
// around the panel) every frame. Everything here runs on the GUI thread; an
// install job's worker shares only the event channel and the job control
// with it, the update check's thread only its UpdateCheck.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gui/shell.h"
#include "gui/theme.h"
#include "net/download.h"
#include "job/job_control.h"
#include "job/progress.h"
#include "job/progress_pace.h"
#include "job/rate_limit.h"
#include "job/transfer_rate.h"
#include "install/background.h"
#include "install/install_glance.h"
#include "install/install_preview.h"
#include "install/kept_download.h"
#include "install/update_check.h"
#include "self_update/release_check.h"
#include "self_update/swap.h"
#include "settings/config.h"
#include "settings/raise_request.h"
#include "settings/relocate.h"
#include "settings/shortcuts.h"

namespace launcher {

// The outside effects of the screen, each defaulting to the real one. Tests
// replace those that would touch the running process (relocation moves the
// running executable) or need a person (the folder picker).
struct ScreenServices {
    // The running launcher's executable: where the game is looked for at
    // start and what is relocated after a completed install.
    std::function<Result<std::filesystem::path>()> executable;
    // The folder picker: (title, starting folder) -> chosen folder.
    std::function<std::optional<std::filesystem::path>(std::string_view, const std::optional<std::filesystem::path>&)>
        pick_folder;
    // Whether the picker has a dialog to show (none on a Linux desktop
    // without zenity or kdialog).
    std::function<bool()> picker_available = [] { return true; };
    // Starts the game; returns the new status message.
    std::function<std::optional<std::string>(const std::optional<std::filesystem::path>&)> launch;
    // The client archive an install job downloads.
    std::string archive_url;
    // The time the transfer rate is measured with.
    MonotonicClock clock;
    // Makes the shortcuts to the launcher after it moved; returns them.
    std::function<std::vector<std::filesystem::path>(const ShortcutTarget&)> shortcuts;
    // The HTTPS set-up of the jobs and of the update check at start (tests
    // trust their own root). Its rate_limit is the player's speed limit.
    DownloadOptions download{};
    // The self-update's check at start (none: the build has no release key,
    // or a test without one), whether this start is a new launcher's that
    // confirms its swap once the window is up, and how the swap starts the
    // new launcher.
    std::optional<SelfUpdateSetup> self_update;
    bool confirm_swap = false;
    std::function<Result<>(const std::filesystem::path&)> start_new_launcher;
    // Called after each step of the swap (the Wine tests end the launcher
    // there: swap_stop_from_environment), and once the new launcher started:
    // the window then closes and the process waits for its confirmation.
    std::function<void(SwapStep)> after_swap_step;
    std::function<void(const SwapFiles&)> swapped;
    // Tells the player, as the window closes during a download, that it
    // continues next time; nothing when empty (tests).
    std::function<void(std::string_view)> tell_on_close;
    // The folder a second start leaves its request to come forward in
    // (raise_request.h); none: no watch.
    std::optional<std::filesystem::path> raise_requests;

    // The real services: platform::module_path, platform::pick_folder,
    // launch_game_exe with GAME_SERVER_ADDRESS, CLIENT_ARCHIVE_URL (its first
    // URL, the others the download's mirrors), the
    // steady clock, update_shortcuts, a download that keeps trying until
    // the player cancels, and the information box.
    static ScreenServices real();
};

struct LauncherState final : Screen {
    // Builds the state in the launcher's start-up order: theme (both
    // variants) and fonts, settings, game location, then the textures
    // "logo", "backdrop" and "glass".
    LauncherState(Gui& gui, ScreenServices services);
    ~LauncherState() override;
    LauncherState(const LauncherState&) = delete;
    LauncherState& operator=(const LauncherState&) = delete;

    void poll() override;
    void draw(Gui& gui) override;

    Texture logo_texture;
    Texture backdrop_texture;
    Texture glass_texture;
    // Present exactly while a job runs and has not reported its end.
    std::optional<EventReceiver> install_events;
    // The newest event of the current or last job; absent before the first.
    std::optional<InstallEvent> phase;
    // install_dir and game_exe: what save_config is given.
    LauncherConfig config;
    std::optional<std::string> status_message;
    // Shown instead of the message itself when the message line is hovered
    // (the completion text says where the launcher now lives there, a failure
    // its whole error chain).
    std::optional<std::string> status_tooltip;
    // A click on the message line opens the log's folder (after a failure).
    bool status_opens_log = false;
    // The current or last job's newest progress event: where the bar and the
    // counts stay after the player's own Cancel.
    std::optional<InstallEvent> last_progress;
    JobControl control;
    // The player's speed limit, shared with every job's transfers
    // (services.download.rate_limit); loaded from its file at start.
    std::shared_ptr<RateLimit> rate_limit = std::make_shared<RateLimit>();
    // When the newest event that waits to reconnect came in, by the clock
    // of services: where "next try in 4 s" counts down from.
    std::chrono::steady_clock::time_point reconnect_seen_at{};
    // The update check started with the state, until its answer came in (or,
    // cancelled, until its thread ended).
    std::optional<UpdateCheck> update_check;
    // Set when the archive at the install's URL changed: the bytes an update
    // would fetch. The main action then updates, until an update or repair
    // has finished or another folder is chosen.
    std::optional<std::uint64_t> update_size;
    // The launcher release check started with the state, until its answer
    // came in; then the newer launcher downloaded and checked beside this
    // one, until no job runs and it is swapped in.
    std::optional<LauncherCheckHandle> launcher_check;
    std::optional<ReleaseEntry> launcher_ready;
    bool launcher_ready_shown = false;
    // Frames drawn so far (a confirming start confirms after the first).
    std::uint64_t frames_drawn = 0;
    // Closes the window (the swap's end; the process then exits).
    std::function<void()> close_window;

    // What the screen knows of the install folder before a job
    // (gui/folder_facts.h): the sizes an install would take, the part of a
    // download the cache keeps, and a look at the installed files; each
    // asked anew for another folder and after a job.
    std::optional<Background<InstallPreview>> preview_query;
    std::optional<InstallPreview> preview;
    std::optional<KeptDownload> kept;
    std::optional<Background<InstallGlance>> glance_query;
    // Set when the look found files missing or damaged: the main action
    // repairs, until a job has run or another folder is chosen.
    std::optional<InstallGlance> glance;
    // When "Play" last started the game: clicks are ignored for a moment.
    std::optional<std::chrono::steady_clock::time_point> play_started;
    // Without a folder dialog, "Change…" turns the path line into a field of
    // the launcher's own: its text, while it is open (focused on its first
    // frame).
    std::optional<std::string> typed_folder;
    bool typed_folder_focused = false;
    // Asks for the next frame: wakes the GUI thread when a background
    // answer is in.
    std::function<void()> repaint;
    // A second start of the launcher asks this window to come forward; none
    // in tests that do not ask for it.
    std::unique_ptr<RaiseWatch> raise_watch;
    // When the update check last started: a launcher left open asks again
    // every UPDATE_CHECK_INTERVAL.
    std::optional<std::chrono::steady_clock::time_point> update_checked_at;

    ScreenServices services;
    // The rate of the running download or unpack, fed by the logic step.
    TransferRate transfer_rate{[this] { return services.clock(); }};
    // The enabled buttons of the last frame in drawing order, and its main
    // action: where Tab and Shift-Tab move the keyboard focus.
    TabOrder tab_order;
    Theme theme;
    // What the last drawn frame showed, item by item, in drawing order.
    // Rebuilt every frame (its storage is reused).
    ShownItems shown;
    ImGuiID premultiplied_fringe_hook = 0;
};

// What the real services were told to say as the window closed (the
// download continues next time), once: for the box the process shows after
// the window has gone. GUI thread.
std::optional<std::string> take_closing_note();

// The screen factory the shell calls with its GUI context handle (the
// launcher's LauncherState with the real services). It also fills the font
// atlas of the current ImGui context when it is still empty.
std::unique_ptr<Screen> make_launcher_state(Gui& gui);

// The per-frame logic step: takes in every pending install event, keeps the
// newest and reacts to the end of a job. Never waits.
void poll_install_events(LauncherState& state);
// The logic step of the update check: takes its answer once it is there and,
// for a changed archive, shows the notice ("Update available: 312.0 MB") on
// an idle screen with no other message. Never waits.
void poll_update_check(LauncherState& state);
// The logic step of the self-update: confirms a new launcher's start once a
// frame is up, takes the release check's answer, and once a newer launcher
// is ready and no job runs, says so on the message line for a frame, swaps
// it in (swap.h) and closes the window. Never waits for the network.
void poll_self_update(LauncherState& state);
// The message line's text while a new launcher takes over.
std::string launcher_ready_text(const ReleaseEntry& entry);
// The message line's text for an available update.
std::string update_notice_text(std::uint64_t download_size);

// The panel's content, inside the glass panel's margins.
void panel_contents(Layout& layout, LauncherState& state, Gui& gui, float min_height);
// "INSTALL FOLDER" and "Change…".
void folder_row(Layout& layout, LauncherState& state);
// What "Change…" does: picker, new folder, game lookup, settings save.
void choose_install_folder(LauncherState& state);
// The folder the player chose (or typed) made the install folder: the
// game's own folder inside it where it holds other things, saved, and asked
// about anew.
void use_chosen_folder(LauncherState& state, const std::filesystem::path& chosen);
// The typed folder taken (`accepted`: Enter) or given up (Escape); a path
// that is not whole keeps the field open and says so.
void finish_typed_folder(LauncherState& state, bool accepted);
// What "Play" does.
void launch_game(LauncherState& state);
// What "Install" and "Retry" do: a new channel and job control, phase
// Starting, and a detached worker running the install.
void start_install(LauncherState& state, Gui& gui);
// What "Reinstall" and "Update" do: the same with the repair job, which
// brings the install to the archive now at the URL and fetches only what
// differs.
void start_repair(LauncherState& state, Gui& gui);

// True for an idle phase (none, Done, Failed).
bool phase_is_idle(const std::optional<InstallEvent>& phase);
// The game executable is set and names an existing regular file.
bool game_is_installed(const LauncherState& state);

// The completion text for a relocation result.
std::string completion_text(const Result<RelocateOutcome>& relocation);

// Status-row texts and bar fraction for a phase.
struct StatusRow {
    std::string status_word;
    std::string byte_counts;
    std::optional<float> fraction;
};
StatusRow status_row_for(const InstallEvent& phase);
// The same with the transfer's rate and time left after the byte counts
// ("12.0 MB / 22.9 MB · 3.1 MB/s · 4 s left" while downloading, only the time
// left while unpacking), as far as `rate` has settled.
StatusRow status_row_for(const InstallEvent& phase, const TransferRate& rate);

// The row of a download that holds still, in place of its rate and time
// left: "Paused" when the player paused it, "No connection · next try in
// 4 s" while it waits to reconnect (`next_try` from now), with the counts
// and the bar where the download got to. None while bytes flow or in
// another phase.
std::optional<StatusRow> held_download_row(const InstallEvent& phase, bool paused, std::chrono::milliseconds next_try);
// How long until the download that waits to reconnect tries again, by the
// screen's clock; zero when it does not wait.
std::chrono::milliseconds next_try_in(const LauncherState& state);

// What "Pause", "Resume" and "Retry now" do.
void pause_download(LauncherState& state);
void resume_download(LauncherState& state);
void retry_download_now(LauncherState& state);
// What the speed-limit control does: the next limit, at once for the
// running download too, and kept in its file.
void step_speed_limit(LauncherState& state);
// The control itself: a small button that names the limit, at the right
// end of the row of Pause and Cancel while the client downloads.
void speed_limit_control(Layout& layout, LauncherState& state);

// Texts of the screen.
inline constexpr std::string_view PAUSE_LABEL = "Pause";
inline constexpr std::string_view RESUME_LABEL = "Resume";
inline constexpr std::string_view RETRY_NOW_LABEL = "Retry now";
inline constexpr std::string_view PAUSED_WORD = "Paused";
inline constexpr std::string_view CONTINUES_NEXT_TIME_TEXT =
    "The download continues where it left off the next time you start the launcher.";
inline constexpr std::string_view CHANGE_LABEL = "Change\u2026";
inline constexpr std::string_view CHOOSE_FOLDER_TITLE = "Choose install folder";
inline constexpr std::string_view NO_PICKER_TEXT =
    "No folder dialog on this computer: type the folder and press Enter (Escape keeps this one).";
inline constexpr std::string_view NOT_A_WHOLE_PATH_TEXT =
    "Type the whole path of the folder, from the top: /home/you/Games, or C:\\Games on Windows.";
// The longest folder path the field takes, in bytes.
inline constexpr std::size_t TYPED_FOLDER_MAX = 4096;
inline constexpr std::string_view UPDATE_LABEL = "Update";
// How often a launcher left open asks whether a new client is out.
inline constexpr std::chrono::hours UPDATE_CHECK_INTERVAL{4};

}  // namespace launcher
