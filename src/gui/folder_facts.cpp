/*
 * Keeps the launcher's knowledge of the install folder in LauncherState and derives the screen's
 * lines and button labels from it. `learn_folder` drops the old facts and starts one background
 * question, `poll_folder_facts` moves its answer into the state, and the text functions only read
 * that state. A change of folder therefore has to go through `learn_folder`, or the labels
 * describe the previous one.
 */
#include "gui/folder_facts.h"

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/log.h"

namespace launcher {

void learn_folder(LauncherState& state) {
    // Cancelling comes first: only one of the two queries is started below, and the other may
    // still hold a question about the old folder. Its cancelled mark makes `take_answer` discard
    // the result.
    cancel_folder_questions(state);
    state.preview.reset();
    state.glance.reset();
    state.kept.reset();
    if (state.config.install_dir.empty()) return;
    state.kept = kept_download(state.config.install_dir, state.services.archive_url);
    // The jobs capture copies of the folder, URL and options, so they do not read `state` while
    // the GUI thread changes it.
    const auto folder = state.config.install_dir;
    if (game_is_installed(state)) {
        state.glance_query = Background<InstallGlance>::start(
            "look at the installed files",
            [folder](const JobControl& control) { return glance_at_install(folder, control); }, state.repaint);
        return;
    }
    state.preview_query = Background<InstallPreview>::start(
        "install preview",
        [url = state.services.archive_url, folder, options = HttpsOptions(state.services.download)](
            const JobControl& control) { return preview_install(url, folder, options, control); },
        state.repaint);
}

namespace {

// A question whose answer came, or whose thread has ended, is let go.
template <class T>
std::optional<T> take_answer(std::optional<Background<T>>& query) {
    // A cancelled query is never polled, so an answer about an old folder cannot get through. It
    // stays in place while its thread runs and is dropped on a later call.
    if (!query) return std::nullopt;
    std::optional<T> answer = query->cancelled() ? std::nullopt : query->poll();
    if (answer || !query->running()) query.reset();
    return answer;
}

}  // namespace

void poll_folder_facts(LauncherState& state) {
    if (auto preview = take_answer(state.preview_query)) state.preview = *preview;
    auto glance = take_answer(state.glance_query);
    // The answer has already left the query here, so a look that found nothing, or that is refused
    // below, is gone for good.
    if (!glance || glance->differing() == 0) return;
    // A job started meanwhile compares for itself.
    if (!phase_is_idle(state.phase) || state.install_events || !game_is_installed(state)) return;
    state.glance = *glance;
    logging::app().info("the main action repairs: {}", glance_text(*glance));
    // A message already on screen is kept, and the finding then shows only in the log and in
    // `state.glance`. When the line is free, the tooltip and log link are cleared too, so they do
    // not belong to an older message.
    if (!state.status_message) {
        state.status_message = glance_text(*glance);
        state.status_tooltip.reset();
        state.status_opens_log = false;
    }
}

void folder_after_job(LauncherState& state) {
    state.glance.reset();
    state.kept = kept_download(state.config.install_dir, state.services.archive_url);
}

std::string folder_facts_line(const LauncherState& state) {
    if (!phase_is_idle(state.phase) || state.install_events || game_is_installed(state)) return {};
    std::string line;
    if (state.kept) line = kept_text(*state.kept);
    if (state.preview) {
        if (!line.empty()) line += " \u00b7 ";
        line += preview_text(*state.preview, state.kept ? state.kept->kept : 0);
    }
    return line;
}

std::string_view install_label(const LauncherState& state) {
    // A kept download outranks a failure: a download that failed partway reads "Resume", not
    // "Retry".
    if (state.kept) return RESUME_LABEL;
    if (state.phase && std::holds_alternative<Failed>(*state.phase)) return "Retry";
    return "Install";
}

std::string repair_end_text(const RepairReport& report, bool update) {
    if (report.files == 0) {
        return update ? "Update complete: no file needed to change."
                      : "Nothing to repair: every file of the game is as it should be.";
    }
    return fmt::format("{} {} {}, {} downloaded", report.files, report.files == 1 ? "file" : "files",
                       update ? "updated" : "repaired", format_bytes(report.downloaded));
}

bool play_is_settling(const LauncherState& state) {
    // The comparison is strict: with a start at 10 s, clicks are ignored at 12.9 s and accepted
    // again at 13 s.
    return state.play_started && state.services.clock() - *state.play_started < PLAY_SETTLE_TIME;
}

std::string_view play_label(const LauncherState& state) { return play_is_settling(state) ? STARTING_LABEL : PLAY_LABEL; }

bool folder_questions_running(const LauncherState& state) {
    return (state.preview_query && state.preview_query->running()) ||
           (state.glance_query && state.glance_query->running());
}

void cancel_folder_questions(LauncherState& state) {
    if (state.preview_query) state.preview_query->cancel();
    if (state.glance_query) state.glance_query->cancel();
}

}  // namespace launcher
