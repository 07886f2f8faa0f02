#include "gui/app.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/build_config.h"
#include "base/bytes.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/platform.h"
#include "gui/assets.h"
#include "gui/failure_text.h"
#include "gui/folder_facts.h"
#include "gui/frame.h"
#include "install/install.h"
#include "install/repair.h"
#include "settings/game_lookup.h"
#include "settings/install_folder.h"
#include "settings/launch.h"
#include "settings/locations.h"
#include "settings/speed_limit.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// What the player is told once the window has closed; GUI thread only.
std::optional<std::string>& closing_note() {
    static std::optional<std::string> note;
    return note;
}

}  // namespace

std::optional<std::string> take_closing_note() { return std::exchange(closing_note(), std::nullopt); }

ScreenServices ScreenServices::real() {
    ScreenServices services;
    services.executable = [] { return platform::module_path(); };
    services.pick_folder = [](std::string_view title, const std::optional<fs::path>& start) {
        return platform::pick_folder(title, start);
    };
    services.picker_available = [] { return platform::folder_picker_available(); };
    services.launch = [](const std::optional<fs::path>& game_exe) {
        return launch_game_exe(game_exe, GAME_SERVER_ADDRESS);
    };
    // The first URL the build names is the archive's, any others its mirrors.
    std::vector<std::string> urls = split_archive_urls(CLIENT_ARCHIVE_URL);
    if (!urls.empty()) {
        services.archive_url = urls.front();
        services.download.mirrors.assign(urls.begin() + 1, urls.end());
    }
    services.clock = steady_now;
    services.shortcuts = [](const ShortcutTarget& target) { return update_shortcuts(target); };
    if (auto executable = platform::module_path()) services.self_update = SelfUpdateSetup::built_in(*executable);
    services.start_new_launcher = start_to_confirm;
    services.after_swap_step = swap_stop_from_environment();
    // The player, not a count of tries, ends a download that lost its
    // connection.
    services.download.keep_trying = true;
    // Kept for the box after the window has gone (take_closing_note): no
    // window may open while the screen's own is being taken down.
    services.tell_on_close = [](std::string_view text) { closing_note() = std::string(text); };
    services.raise_requests = config_dir();
    return services;
}

// --- Construction -----------------------------------------------------------

LauncherState::LauncherState(Gui& gui, ScreenServices services_in) : services(std::move(services_in)) {
    // 1. The look, on both style variants; the fonts follow from its text
    //    sizes, and the shell uploads the atlas after this constructor.
    theme = make_theme();
    install_theme(theme.dark);
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    if (!font_atlas_built(atlas)) build_font_atlas(atlas, gui.pixel_scale());
    premultiplied_fringe_hook = install_premultiplied_fringes(ImGui::GetCurrentContext());
    // Buttons also answer the keyboard (arrows to move, Space to press).
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;

    // 2. and 3. The settings, then where the game is: beside the launcher
    //    first, else in the stored install folder.
    std::optional<fs::path> launcher_dir;
    if (auto exe = services.executable(); exe && exe->has_parent_path()) launcher_dir = exe->parent_path();
    config = locate_game_at_start(load_config(), launcher_dir);

    // 4. The textures, in this order.
    logo_texture = gui.load_texture("logo", key_logo());
    backdrop_texture = gui.load_texture("backdrop", backdrop_image());
    glass_texture = gui.load_texture("glass", make_glass_image());

    // The player's speed limit holds for every job's transfers.
    rate_limit->set(load_speed_limit());
    services.download.rate_limit = rate_limit;

    // 5. No job, no phase, no message, a fresh flag: the member defaults.
    //    The update check asks the server in the background; the window
    //    never waits for it.
    if (!config.install_dir.empty())
        update_check = start_update_check(config.install_dir, services.download, gui.repaint_handle());
    // So does the launcher's own release check.
    if (services.self_update) {
        SelfUpdateSetup setup = *services.self_update;
        setup.download = services.download;
        launcher_check = start_launcher_check(std::move(setup), gui.repaint_handle());
    }
    close_window = [&gui] { gui.close(); };
    repaint = gui.repaint_handle();
    update_checked_at = services.clock();
    if (services.raise_requests) raise_watch = std::make_unique<RaiseWatch>(*services.raise_requests, repaint);
    learn_folder(*this);
}

LauncherState::~LauncherState() {
    // The window closes with a download under way: its file and record stay,
    // and the next start continues it.
    if (install_events && phase && std::holds_alternative<Downloading>(*phase)) {
        logging::app().info("the window closed during the download; it continues at the next start");
        if (services.tell_on_close) services.tell_on_close(CONTINUES_NEXT_TIME_TEXT);
    }
    if (premultiplied_fringe_hook && ImGui::GetCurrentContext())
        remove_premultiplied_fringes(ImGui::GetCurrentContext(), premultiplied_fringe_hook);
}

void LauncherState::poll() {
    poll_install_events(*this);
    poll_update_check(*this);
    poll_self_update(*this);
    poll_folder_facts(*this);
}

void LauncherState::draw(Gui& gui) {
    if (raise_watch && raise_watch->requested()) gui.raise();
    const FramePictures pictures{backdrop_texture.id, logo_texture.id, glass_texture.id};
    draw_window(pictures, gui, &shown,
                [&](Layout& panel, float min_height) { panel_contents(panel, *this, gui, min_height); });

    // The next frame's Tab stops: this frame's enabled buttons and the one
    // action_buttons marked as the main action.
    tab_order = read_tab_order(shown);
    ++frames_drawn;
}

std::unique_ptr<Screen> make_launcher_state(Gui& gui) {
    return std::make_unique<LauncherState>(gui, ScreenServices::real());
}

// --- The logic step ---------------------------------------------------------

std::string completion_text(const Result<RelocateOutcome>& relocation) {
    if (relocation) {
        switch (*relocation) {
            case RelocateOutcome::AlreadyInPlace: break;
            case RelocateOutcome::Moved: return "Installation complete. Launcher moved to the game folder.";
            case RelocateOutcome::Copied:
                return "Installation complete. Launcher copied to the game folder \u2014 you can delete the one you "
                       "downloaded.";
        }
    }
    return "Installation complete.";
}

namespace {

// After a completed install's relocation: the shortcuts lead to the launcher
// at its place, and the completion text's tooltip says where that is.
void point_to_launcher(LauncherState& state, const fs::path& launcher) {
    state.services.shortcuts(ShortcutTarget{launcher, state.config.install_dir, icon_png()});
    state.status_tooltip = fmt::format("{}\nThe launcher now lives at {}", *state.status_message, display_path(launcher));
}

void finish_install(LauncherState& state) {
    state.config.game_exe = locate_game_exe(state.config.install_dir);
    state.install_events.reset();

    const Result<fs::path> executable = state.services.executable();
    const Result<RelocateOutcome> relocation = relocate_launcher_from(executable, state.config.install_dir);
    state.status_message = completion_text(relocation);
    state.status_tooltip.reset();
    state.status_opens_log = false;
    if (!relocation) {
        // The launcher stays where it was; a shortcut there would lead to
        // the download folder.
        logging::app().warn("could not move launcher into the game folder: {:#}", relocation.error());
    } else if (*relocation == RelocateOutcome::AlreadyInPlace) {
        point_to_launcher(state, *executable);
    } else {
        // The outcome says the launcher now lies in the install folder, so
        // the executable's path was known.
        const fs::path target = relocation_target(*executable, state.config.install_dir);
        if (*relocation == RelocateOutcome::Moved)
            logging::app().info("launcher moved to {}", display_path(target));
        else
            logging::app().info("launcher copied to {}, original left behind", display_path(target));
        point_to_launcher(state, target);
    }

    if (auto saved = save_config(state.config); !saved)
        logging::app().warn("could not persist config: {:#}", saved.error());
    state.phase = Done{};
    // The install is the archive now at the URL.
    state.update_size.reset();
}

// What the message line says of a failed job: a sentence the player can act
// on, the chain behind it and the way to the log on hovering; the player's
// own Cancel is just that.
void show_failure(LauncherState& state, const Failed& failed) {
    state.status_message = failure_sentence(failed);
    state.status_opens_log = !is_cancel(failed);
    if (state.status_opens_log)
        state.status_tooltip = fmt::format("{}\n\nClick to open the folder with the log.", failed.message);
    else
        state.status_tooltip.reset();
}

// A progress event for the rate: a new phase starts a new estimate.
void measure_progress(LauncherState& state, const InstallEvent& event) {
    if (!state.phase || state.phase->index() != event.index()) state.transfer_rate.reset();
    if (const auto* downloading = std::get_if<Downloading>(&event)) state.transfer_rate.add(downloading->done);
    if (const auto* unpacking = std::get_if<Unpacking>(&event)) state.transfer_rate.add(unpacking->done);
    if (const auto* checking = std::get_if<Checking>(&event)) state.transfer_rate.add(checking->done);
}

bool is_progress(const InstallEvent& event) {
    return std::holds_alternative<Checking>(event) || std::holds_alternative<Downloading>(event) ||
           std::holds_alternative<Unpacking>(event);
}

}  // namespace

void poll_install_events(LauncherState& state) {
    if (!state.install_events) return;

    // Progress events carry absolute counts: the newest says it all.
    std::optional<InstallEvent> newest;
    InstallEvent event;
    while (state.install_events->try_receive(event) == EventReceiver::Status::Received) {
        // Where a Cancel leaves the bar, also when the job's end comes in the
        // same frame.
        if (is_progress(event)) state.last_progress = event;
        newest = std::move(event);
    }
    if (!newest) return;

    if (auto* done = std::get_if<Done>(&*newest)) {
        const bool update = state.update_size.has_value();
        const std::optional<RepairReport> repaired = done->repaired;
        finish_install(state);
        folder_after_job(state);
        if (repaired) state.status_message = repair_end_text(*repaired, update);
    } else if (auto* failed = std::get_if<Failed>(&*newest)) {
        state.install_events.reset();
        show_failure(state, *failed);
        folder_after_job(state);
        state.phase = std::move(*newest);
    } else {
        measure_progress(state, *newest);
        if (const auto* downloading = std::get_if<Downloading>(&*newest); downloading && downloading->reconnect)
            state.reconnect_seen_at = state.services.clock();
        state.phase = std::move(*newest);
    }
}

namespace {

// A launcher left open for hours asks the server again, while nothing runs
// and the installed game is what it would update.
void ask_again_for_update(LauncherState& state) {
    if (state.update_check || state.update_size || state.config.install_dir.empty()) return;
    if (!phase_is_idle(state.phase) || state.install_events || !game_is_installed(state)) return;
    const auto now = state.services.clock();
    if (state.update_checked_at && now - *state.update_checked_at < UPDATE_CHECK_INTERVAL) return;
    state.update_checked_at = now;
    logging::app().info("asking again whether a new client is out");
    state.update_check = start_update_check(state.config.install_dir, state.services.download, state.repaint);
}

}  // namespace

std::string update_notice_text(std::uint64_t download_size) {
    return fmt::format("Update available: {}", format_bytes(download_size));
}

void poll_update_check(LauncherState& state) {
    ask_again_for_update(state);
    if (!state.update_check) return;
    // A check given up (another folder was chosen) is kept until its thread
    // has ended; what it found is not of this folder.
    std::optional<UpdateNotice> notice = state.update_check->cancelled() ? std::nullopt : state.update_check->poll();
    if (!notice) {
        if (!state.update_check->running()) state.update_check.reset();
        return;
    }
    state.update_check.reset();
    if (notice->change != ArchiveChange::Changed) return;
    // A job started meanwhile brings the install up to date or replaces it;
    // without the game, Install fetches everything anyway.
    if (!phase_is_idle(state.phase) || state.install_events || !game_is_installed(state)) return;
    state.update_size = notice->download_size;
    logging::app().info("the main action updates: {}", update_notice_text(notice->download_size));
    if (!state.status_message) {
        state.status_message = update_notice_text(notice->download_size);
        state.status_tooltip.reset();
        state.status_opens_log = false;
    }
}

std::string launcher_ready_text(const ReleaseEntry& entry) {
    return fmt::format("A new launcher is ready: version {} starts now.", entry.version.text);
}

void poll_self_update(LauncherState& state) {
    if (state.services.confirm_swap && state.frames_drawn > 0) {
        // The window is up: this new launcher works.
        state.services.confirm_swap = false;
        if (auto executable = state.services.executable()) {
            if (auto confirmed = confirm_swap(swap_files_of(*executable)); !confirmed)
                logging::self_update().warn("{:#}", confirmed.error());
        }
    }
    if (state.launcher_check) {
        if (std::optional<LauncherCheck> check = state.launcher_check->poll()) {
            state.launcher_check.reset();
            if (check->outcome == LauncherCheckOutcome::Ready) state.launcher_ready = check->entry;
        }
    }
    // Never in the middle of an install, a repair or an update.
    if (!state.launcher_ready || !phase_is_idle(state.phase) || state.install_events) return;
    if (!state.launcher_ready_shown) {
        // One frame says why the window is about to go.
        state.launcher_ready_shown = true;
        state.status_message = launcher_ready_text(*state.launcher_ready);
        state.status_tooltip.reset();
        state.status_opens_log = false;
        if (state.repaint) state.repaint();
        return;
    }
    const ReleaseEntry entry = *std::exchange(state.launcher_ready, std::nullopt);
    auto executable = state.services.executable();
    if (!executable) return;
    SwapOptions options;
    options.start_new = state.services.start_new_launcher;
    options.after_step = state.services.after_swap_step;
    const SwapFiles files = swap_files_of(*executable);
    if (auto swapped = swap_in(files, entry, options); !swapped) {
        logging::self_update().warn("the new launcher waits for the next start: {:#}", swapped.error());
        state.status_message.reset();
        return;
    }
    if (state.services.swapped) state.services.swapped(files);
    if (state.close_window) state.close_window();
}

// --- Actions ------------------------------------------------------------------

namespace {

// The job's inputs; the screen's side of the job's start.
InstallJob begin_job(LauncherState& state, Gui& gui) {
    EventChannel channel = make_event_channel();
    state.install_events = std::move(channel.receiver);
    state.control = JobControl();
    state.phase = Starting{};
    state.last_progress.reset();
    state.status_message.reset();
    state.status_tooltip.reset();
    state.status_opens_log = false;
    // The job compares and measures for itself.
    state.glance.reset();
    cancel_folder_questions(state);

    return InstallJob{state.services.archive_url, state.config.install_dir, state.control,
                      ProgressSink(std::move(channel.sender), gui.repaint_handle()), state.services.download};
}

}  // namespace

void start_install(LauncherState& state, Gui& gui) { spawn_install(begin_job(state, gui)); }

void start_repair(LauncherState& state, Gui& gui) { spawn_repair(begin_job(state, gui)); }

void launch_game(LauncherState& state) {
    // A click more while the game starts is not a wish for a second one.
    if (play_is_settling(state)) return;
    state.play_started = state.services.clock();
    state.status_message = state.services.launch(state.config.game_exe);
    state.status_tooltip.reset();
    state.status_opens_log = false;
}

namespace {

void say(LauncherState& state, std::string_view text) {
    state.status_message = std::string(text);
    state.status_tooltip.reset();
    state.status_opens_log = false;
}

}  // namespace

void choose_install_folder(LauncherState& state) {
    if (!state.services.picker_available()) {
        // Else "Change…" would do nothing at all, and the read-only
        // folder's message would point to it in vain: the path line becomes
        // a field to type the folder into.
        state.typed_folder = display_path(state.config.install_dir);
        state.typed_folder_focused = false;
        say(state, NO_PICKER_TEXT);
        return;
    }
    std::optional<fs::path> start;
    if (!state.config.install_dir.empty()) start = state.config.install_dir;
    std::optional<fs::path> chosen = state.services.pick_folder(CHOOSE_FOLDER_TITLE, start);
    if (!chosen) return;
    use_chosen_folder(state, *chosen);
}

void finish_typed_folder(LauncherState& state, bool accepted) {
    if (!state.typed_folder) return;
    std::string text = std::move(*state.typed_folder);
    state.typed_folder.reset();
    if (state.status_message == NO_PICKER_TEXT || state.status_message == NOT_A_WHOLE_PATH_TEXT)
        state.status_message.reset();
    if (!accepted) return;
    // Blanks around a pasted path are no part of it.
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    const fs::path typed = path_from_utf8(text);
    // A relative path would land below the launcher's working folder,
    // wherever that is: the player says where.
    if (typed.empty() || !typed.is_absolute()) {
        state.typed_folder = std::move(text);
        state.typed_folder_focused = false;
        say(state, NOT_A_WHOLE_PATH_TEXT);
        return;
    }
    use_chosen_folder(state, typed.lexically_normal());
}

void use_chosen_folder(LauncherState& state, const fs::path& chosen) {
    // A folder that holds other things gets the game in a folder of its own.
    std::optional<fs::path> running;
    if (auto exe = state.services.executable()) running = *exe;
    state.config.install_dir = install_folder_for(chosen, running);
    state.config.game_exe = locate_game_exe(state.config.install_dir);
    // The last job's end was of the other folder.
    if (state.phase && std::holds_alternative<Done>(*state.phase)) {
        state.phase.reset();
        state.last_progress.reset();
        state.status_message.reset();
        state.status_tooltip.reset();
    }
    // What the check finds is of the other folder's install.
    if (state.update_check) state.update_check->cancel();
    if (state.update_size) {
        state.update_size.reset();
        state.status_message.reset();
    }
    if (auto saved = save_config(state.config); !saved)
        logging::app().warn("could not persist config: {:#}", saved.error());
    if (state.glance && state.status_message == glance_text(*state.glance)) state.status_message.reset();
    learn_folder(state);
}

// --- The panel ----------------------------------------------------------------

bool phase_is_idle(const std::optional<InstallEvent>& phase) { return !phase || !is_busy(*phase); }

bool game_is_installed(const LauncherState& state) {
    if (!state.config.game_exe) return false;
    std::error_code ec;
    return fs::is_regular_file(*state.config.game_exe, ec);
}

StatusRow status_row_for(const InstallEvent& phase) {
    // Counts become single-precision floats before the division.
    auto fraction = [](std::uint64_t done, std::uint64_t total) -> std::optional<float> {
        if (total == 0) return std::nullopt;
        return static_cast<float>(done) / static_cast<float>(total);
    };
    auto counts = [](std::uint64_t done, std::uint64_t total) {
        return fmt::format("{} / {}", format_bytes(done), format_bytes(total));
    };
    return std::visit(
        [&](const auto& event) -> StatusRow {
            using T = std::decay_t<decltype(event)>;
            if constexpr (std::is_same_v<T, Starting>) {
                return {"Connecting", "", std::nullopt};
            } else if constexpr (std::is_same_v<T, Checking>) {
                return {"Checking", counts(event.done, event.total), fraction(event.done, event.total)};
            } else if constexpr (std::is_same_v<T, Downloading>) {
                std::string word =
                    event.reconnect ? no_connection_text(event.reconnect->wait) : std::string("Downloading");
                if (!event.total) return {std::move(word), format_bytes(event.done), std::nullopt};
                return {std::move(word), counts(event.done, *event.total), fraction(event.done, *event.total)};
            } else if constexpr (std::is_same_v<T, Unpacking>) {
                return {"Unpacking", counts(event.done, event.total), fraction(event.done, event.total)};
            } else if constexpr (std::is_same_v<T, Done>) {
                return {"Ready to play", "", 1.0f};
            } else {
                return {"Failed", "", 0.0f};
            }
        },
        phase);
}

StatusRow status_row_for(const InstallEvent& phase, const TransferRate& rate) {
    StatusRow row = status_row_for(phase);
    if (const auto* downloading = std::get_if<Downloading>(&phase)) {
        // While the connection is lost nothing arrives: the counts alone.
        if (!downloading->reconnect)
            row.byte_counts =
                transfer_status_text(downloading->done, downloading->total, rate, RateShown::RateAndTimeLeft);
    } else if (const auto* unpacking = std::get_if<Unpacking>(&phase)) {
        row.byte_counts = transfer_status_text(unpacking->done, unpacking->total, rate, RateShown::TimeLeftOnly);
    } else if (const auto* checking = std::get_if<Checking>(&phase)) {
        row.byte_counts = transfer_status_text(checking->done, checking->total, rate, RateShown::TimeLeftOnly);
    }
    return row;
}

std::optional<StatusRow> held_download_row(const InstallEvent& phase, bool paused,
                                           std::chrono::milliseconds next_try) {
    const auto* downloading = std::get_if<Downloading>(&phase);
    if (!downloading || (!paused && !downloading->reconnect)) return std::nullopt;
    // The counts as status_row_for gives them, without a rate or time left:
    // nothing arrives.
    StatusRow row = status_row_for(phase);
    row.status_word = paused ? std::string(PAUSED_WORD) : no_connection_text(next_try);
    return row;
}

std::chrono::milliseconds next_try_in(const LauncherState& state) {
    if (!state.phase) return std::chrono::milliseconds::zero();
    const auto* downloading = std::get_if<Downloading>(&*state.phase);
    if (!downloading || !downloading->reconnect) return std::chrono::milliseconds::zero();
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(state.services.clock() -
                                                                              state.reconnect_seen_at);
    return std::max(std::chrono::milliseconds::zero(), downloading->reconnect->wait - waited);
}

void pause_download(LauncherState& state) {
    logging::app().info("download paused by the player");
    state.control.pause_job();
}

void resume_download(LauncherState& state) {
    logging::app().info("download resumed by the player");
    state.control.resume();
    // The rate starts again from the bytes that flow now.
    state.transfer_rate.reset();
}

void retry_download_now(LauncherState& state) {
    logging::app().info("the player asked to try the connection again now");
    state.control.retry_now();
}

void step_speed_limit(LauncherState& state) {
    const std::uint64_t limit = next_speed_limit(state.rate_limit->bytes_per_second());
    state.rate_limit->set(limit);
    logging::app().info("{}", speed_limit_label(limit));
    if (auto saved = save_speed_limit(limit); !saved)
        logging::app().warn("could not keep the speed limit: {:#}", saved.error());
}

namespace {

void show_tooltip(std::string_view text) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(TOOLTIP_WIDTH);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

// The folder of launcher.log, in the file manager.
void open_log_folder() {
    const fs::path folder = log_file().parent_path();
    if (auto opened = platform::open_folder(folder); !opened)
        logging::app().warn("could not open the log folder {}: {:#}", display_path(folder), opened.error());
}

RichText primary_label(std::string_view text) { return RichText::for_role(TextRole::PrimaryLabel, text, true); }
RichText secondary_label(std::string_view text) { return RichText::for_role(TextRole::SecondaryLabel, text); }

const ImVec2 PRIMARY_SIZE{190.0f, 46.0f};
const ImVec2 SECONDARY_SIZE{140.0f, 46.0f};

void status_row(Layout& layout, const InstallEvent& phase, const TransferRate& rate,
                const std::optional<InstallEvent>& last_progress, bool paused, std::chrono::milliseconds next_try) {
    StatusRow row = status_row_for(phase, rate);
    if (auto held = held_download_row(phase, paused, next_try)) row = std::move(*held);
    // After a failure, the player's own Cancel too, the bar and the counts
    // stay where the job got to.
    if (const auto* failed = std::get_if<Failed>(&phase); failed && last_progress) {
        const StatusRow reached = status_row_for(*last_progress);
        row.byte_counts = reached.byte_counts;
        row.fraction = reached.fraction.value_or(0.0f);
    }
    // One line of the status word's text.
    const float height = text_font(TextRole::Status).size;
    const Rect rect = layout.allocate(ImVec2(layout.available().x, height));
    Layout left = layout.child(rect, Layout::Direction::LeftToRight, Layout::Align::Center);
    text_label(left, row.status_word, TextRole::Status, palette::CREAM);
    Layout right = layout.child(Rect(ImVec2(left.cursor().x, rect.Min.y), rect.Max), Layout::Direction::RightToLeft,
                                Layout::Align::Center);
    if (!row.byte_counts.empty()) text_label(right, row.byte_counts, TextRole::Readout, palette::CAPTION_GREY);

    layout.add_space(6.0f);
    const Rect bar = layout.allocate(ImVec2(layout.available().x, 10.0f));
    plain_item(bar);
    progress_bar(layout, bar, row.fraction);
}

// While a job runs: Cancel, and beside it, while the client downloads,
// Pause (Resume once paused), or "Retry now" while the connection is lost.
void busy_buttons(Layout& column, LauncherState& state) {
    const auto* downloading = state.phase ? std::get_if<Downloading>(&*state.phase) : nullptr;
    std::optional<std::string_view> beside;
    if (downloading) {
        if (state.control.paused()) beside = RESUME_LABEL;
        else if (downloading->reconnect) beside = RETRY_NOW_LABEL;
        else beside = PAUSE_LABEL;
    }
    if (!beside) {
        if (painted_button(column, secondary_label("Cancel"), secondary_palette(), SECONDARY_SIZE, true,
                           ButtonRole::MainAction)
                .clicked)
            state.control.cancel();
        return;
    }
    // The row is as wide as the column and centres the two buttons; the
    // speed limit sits at its right end.
    const float width = column.available().x;
    const Rect rect = column.allocate(ImVec2(width, SECONDARY_SIZE.y));
    Layout row = column.child(rect, Layout::Direction::LeftToRight, Layout::Align::Center);
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    row.add_space(round_to_32nds(std::max(0.0f, (width - (2.0f * SECONDARY_SIZE.x + spacing)) / 2.0f)));
    const bool pressed =
        painted_button(row, secondary_label(*beside), secondary_palette(), SECONDARY_SIZE, true).clicked;
    const bool cancel =
        painted_button(row, secondary_label("Cancel"), secondary_palette(), SECONDARY_SIZE, true, ButtonRole::MainAction)
            .clicked;
    Layout limit = column.child(rect, Layout::Direction::RightToLeft, Layout::Align::Center);
    speed_limit_control(limit, state);
    if (cancel) {
        state.control.cancel();
    } else if (pressed) {
        if (*beside == RESUME_LABEL) resume_download(state);
        else if (*beside == RETRY_NOW_LABEL) retry_download_now(state);
        else pause_download(state);
    }
}

// The buttons of the phase; the first of them is the main action.
void action_buttons(Layout& column, LauncherState& state, Gui& gui) {
    // Enter presses the idle main action without a Tab first; never Cancel.
    constexpr ButtonRole MAIN = ButtonRole::DefaultAction;
    if (!phase_is_idle(state.phase)) {
        busy_buttons(column, state);
        return;
    }
    if (game_is_installed(state)) {
        // The row is as wide as the column and centres itself.
        const float width = column.available().x;
        const Rect rect = column.allocate(ImVec2(width, PRIMARY_SIZE.y));
        Layout row = column.child(rect, Layout::Direction::LeftToRight, Layout::Align::Center);
        const float spacing = ImGui::GetStyle().ItemSpacing.x;
        row.add_space(round_to_32nds(std::max(0.0f, (width - (PRIMARY_SIZE.x + SECONDARY_SIZE.x + spacing)) / 2.0f)));
        if (state.update_size) {
            // A newer client is on the server: updating is the main action,
            // playing the installed one stays a click away.
            const bool update =
                painted_button(row, primary_label(UPDATE_LABEL), primary_palette(), PRIMARY_SIZE, true, MAIN).clicked;
            const bool play =
                painted_button(row, secondary_label("Play"), secondary_palette(), SECONDARY_SIZE, true).clicked;
            if (play) launch_game(state);
            if (update) start_repair(state, gui);
            return;
        }
        if (state.glance) {
            // Files of the game are missing or damaged: mending them is the
            // main action, playing what is there stays a click away.
            const bool repair =
                painted_button(row, primary_label(REPAIR_LABEL), primary_palette(), PRIMARY_SIZE, true, MAIN).clicked;
            const bool play =
                painted_button(row, secondary_label(play_label(state)), secondary_palette(), SECONDARY_SIZE, true,
                               ButtonRole::Plain, PLAY_LABEL)
                    .clicked;
            if (play) launch_game(state);
            if (repair) start_repair(state, gui);
            return;
        }
        const bool play =
            painted_button(row, primary_label(play_label(state)), primary_palette(), PRIMARY_SIZE, true, MAIN, PLAY_LABEL)
                .clicked;
        const bool reinstall =
            painted_button(row, secondary_label("Reinstall"), secondary_palette(), SECONDARY_SIZE, true).clicked;
        if (play) launch_game(state);
        if (reinstall) start_repair(state, gui);
        return;
    }
    if (painted_button(column, primary_label(install_label(state)), primary_palette(), PRIMARY_SIZE, true, MAIN)
            .clicked)
        start_install(state, gui);
}

void message_line(Layout& column, const LauncherState& state) {
    const Rect rect = column.allocate(ImVec2(column.available().x, 20.0f));
    plain_item(rect);
    if (!state.status_message) {
        // The line keeps its place while empty.
        ShownItem item;
        item.kind = ShownItem::Kind::MessageLine;
        item.rect = rect;
        column.record(std::move(item));
        return;
    }
    // Red for a failure; the player's own Cancel is none.
    const auto* failed = state.phase ? std::get_if<Failed>(&*state.phase) : nullptr;
    const Rgba colour = failed && !is_cancel(*failed) ? palette::ERROR_RED : palette::CAPTION_GREY;
    truncated_label(column, rect, *state.status_message, TextRole::Status, colour, true, ShownItem::Kind::MessageLine);
    if (!ImGui::IsItemHovered()) return;
    show_tooltip(state.status_tooltip ? *state.status_tooltip : *state.status_message);
    if (!state.status_opens_log) return;
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) open_log_folder();
}

// The path line as a field: Enter takes the folder typed, Escape keeps the
// one there was.
void typed_folder_field(Layout& layout, LauncherState& state) {
    ImFont* font = font_for(FontFamily::Monospace, text_font(TextRole::Readout).size);
    ImGui::PushFont(font);
    const Rect rect = layout.allocate(ImVec2(layout.available().x, ImGui::GetFrameHeight()));
    std::string& text = *state.typed_folder;
    text.resize(TYPED_FOLDER_MAX, '\0');
    ImGui::SetCursorScreenPos(rect.Min);
    ImGui::SetNextItemWidth(rect.GetWidth());
    if (!state.typed_folder_focused) {
        ImGui::SetKeyboardFocusHere();
        state.typed_folder_focused = true;
    }
    const bool entered = ImGui::InputText("##typed-folder", text.data(), text.size(),
                                          ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
    // Escape ends the field's editing within the call above.
    const bool escaped = (ImGui::IsItemActive() || ImGui::IsItemDeactivated()) &&
                         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape));
    ImGui::PopFont();
    text.resize(std::strlen(text.c_str()));
    if (entered) finish_typed_folder(state, true);
    else if (escaped) finish_typed_folder(state, false);
}

// Under the path before Install: what the install would take, what is kept.
void facts_line(Layout& layout, const LauncherState& state) {
    const std::string line = folder_facts_line(state);
    if (line.empty()) return;
    layout.add_space(2.0f);
    const Rect rect = layout.allocate(ImVec2(layout.available().x, text_font(TextRole::Readout).size));
    plain_item(rect);
    const bool truncated =
        truncated_label(layout, rect, line, TextRole::Readout, palette::CAPTION_GREY, false, ShownItem::Kind::Text);
    if (truncated && ImGui::IsItemHovered()) show_tooltip(line);
}

}  // namespace

void folder_row(Layout& layout, LauncherState& state) {
    const RichText caption = RichText::for_role(TextRole::Caption, "INSTALL FOLDER");
    const RichText change = secondary_label(CHANGE_LABEL);
    const float height = std::max(caption.measure().y, painted_button_size(change, std::nullopt).y);
    const Rect rect = layout.allocate(ImVec2(layout.available().x, height));

    Layout left = layout.child(rect, Layout::Direction::LeftToRight, Layout::Align::Center);
    text_label(left, caption.text, TextRole::Caption, palette::CAPTION_GREY);
    Layout right = layout.child(Rect(ImVec2(left.cursor().x, rect.Min.y), rect.Max), Layout::Direction::RightToLeft,
                                Layout::Align::Center);
    if (painted_button(right, change, secondary_palette(), std::nullopt, phase_is_idle(state.phase)).clicked)
        choose_install_folder(state);
}

void speed_limit_control(Layout& layout, LauncherState& state) {
    const std::string label = speed_limit_label(state.rate_limit->bytes_per_second());
    const RichText text = RichText::for_role(TextRole::Caption, label);
    if (painted_button(layout, text, secondary_palette(), SECONDARY_SIZE, true).clicked) step_speed_limit(state);
    if (ImGui::IsItemHovered()) show_tooltip("The download's speed limit: click for the next one.");
}

void panel_contents(Layout& layout, LauncherState& state, Gui& gui, float min_height) {
    tab_focus(state.tab_order);
    folder_row(layout, state);
    layout.add_space(2.0f);

    // The install path: one line, cut with an ellipsis, whole in a tooltip;
    // or the field it becomes without a folder dialog.
    if (state.typed_folder && phase_is_idle(state.phase)) {
        typed_folder_field(layout, state);
    } else {
        const std::string path = display_path(state.config.install_dir);
        const Rect rect = layout.allocate(ImVec2(layout.available().x, text_font(TextRole::Readout).size));
        plain_item(rect);
        const bool truncated =
            truncated_label(layout, rect, path, TextRole::Readout, palette::CREAM, false, ShownItem::Kind::Text);
        if (truncated && ImGui::IsItemHovered()) show_tooltip(path);
    }
    facts_line(layout, state);
    layout.add_space(12.0f);

    if (!state.phase) {
        layout.add_space(34.0f);
    } else {
        // A copy: an action below may replace the phase this frame.
        const InstallEvent phase = *state.phase;
        const std::chrono::milliseconds next_try = next_try_in(state);
        status_row(layout, phase, state.transfer_rate, state.last_progress, state.control.paused(), next_try);
        // The wait counts down, a second at a time.
        if (next_try > std::chrono::milliseconds::zero()) gui.request_frame();
    }
    layout.add_space(14.0f);

    Layout column = layout.child(Rect(layout.cursor(), layout.max_rect().Max), Layout::Direction::TopDown,
                                 Layout::Align::Center);
    action_buttons(column, state, gui);
    column.add_space(6.0f);
    message_line(column, state);
    layout.allocate(ImVec2(layout.available().x, column.min_rect().GetHeight()));

    layout.set_min_height(min_height);
}

}  // namespace launcher
