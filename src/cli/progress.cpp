/*
 * Turns the job's events into one line of text and keeps it on the terminal. ProgressDisplay::show
 * hands each event to ProgressLine::take, which feeds byte counts to the rate meter and words the
 * line; show redraws only when the text differs from the last one. The destructor ends the line if
 * one was drawn.
 */
#include "cli/progress.h"

#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "base/log.h"

namespace launcher {

std::optional<std::string> ProgressLine::take(const InstallEvent& event) {
    // The phase is the event's variant index. It starts as variant_npos, so the first event counts
    // as a new phase too.
    if (event.index() != phase_) {
        rate_.reset();
        phase_ = event.index();
    }
    return std::visit(
        [this](const auto& value) -> std::optional<std::string> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Starting>) {
                return std::string("Starting");
            } else if constexpr (std::is_same_v<T, Checking>) {
                rate_.add(value.done);
                return "Checking " + transfer_status_text(value.done, value.total, rate_, RateShown::TimeLeftOnly);
            } else if constexpr (std::is_same_v<T, Downloading>) {
                if (value.reconnect) {
                    // Nothing arrives: the counts kept, no rate, the wait.
                    rate_.reset();
                    // A fresh meter has no samples, so no rate is shown, while rate_ starts again
                    // from the first count after the wait.
                    TransferRate unsettled;
                    return no_connection_text(value.reconnect->wait) + " " +
                           transfer_status_text(value.done, value.total, unsettled);
                }
                rate_.add(value.done);
                return "Downloading " + transfer_status_text(value.done, value.total, rate_);
            } else if constexpr (std::is_same_v<T, Unpacking>) {
                rate_.add(value.done);
                return "Unpacking " + transfer_status_text(value.done, value.total, rate_, RateShown::TimeLeftOnly);
            } else {
                return std::nullopt;
            }
        },
        event);
}

void ProgressDisplay::show(const InstallEvent& event) {
    auto text = line_.take(event);
    if (!text || *text == shown_) return;
    logging::set_status_line(*text);
    shown_ = std::move(*text);
}

ProgressDisplay::~ProgressDisplay() {
    if (!shown_.empty()) logging::end_status_line();
}

}  // namespace launcher
