#include "job/transfer_rate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/bytes.h"

namespace launcher {

namespace {

using Seconds = std::chrono::duration<double>;

// The weight a span of `span` gets against everything before it.
double span_weight(Seconds span) { return 1.0 - std::exp(-span.count() / Seconds(RATE_SMOOTHING).count()); }

// A rate of this many of a unit reads in the next one.
constexpr std::uint64_t RATE_UNIT_STEP = 1000;

// The separator between the figures of a status text (a middle dot).
constexpr std::string_view FIGURE_SEPARATOR = " \u00b7 ";

}  // namespace

TransferRate::TransferRate(MonotonicClock clock) : clock_(std::move(clock)) {}

void TransferRate::reset() {
    started_ = false;
    spans_ = 0;
    rate_ = 0.0;
    settled_ = false;
    anchor_done_ = 0;
    last_done_ = 0;
}

void TransferRate::add(std::uint64_t done) {
    const auto now = clock_();
    if (started_ && done < last_done_) reset();
    if (!started_) {
        started_ = true;
        first_time_ = anchor_time_ = now;
        anchor_done_ = last_done_ = done;
        return;
    }
    last_done_ = done;
    const auto span = now - anchor_time_;
    // Too short a span says little; its bytes count in the next one.
    if (span < RATE_MIN_SPAN) return;
    const double seconds = Seconds(span).count();
    const double span_rate = static_cast<double>(done - anchor_done_) / seconds;
    rate_ = spans_ == 0 ? span_rate : rate_ + span_weight(span) * (span_rate - rate_);
    ++spans_;
    anchor_time_ = now;
    anchor_done_ = done;
    if (spans_ >= RATE_SETTLE_SAMPLES && now - first_time_ >= RATE_SETTLE_TIME) settled_ = true;
}

std::optional<double> TransferRate::bytes_per_second() const {
    if (!settled_) return std::nullopt;
    const auto open = clock_() - anchor_time_;
    // A stall: as if a span without bytes ended now.
    if (open > RATE_STALL_AFTER) return rate_ * (1.0 - span_weight(open));
    return rate_;
}

std::optional<std::chrono::seconds> TransferRate::time_left(std::uint64_t remaining) const {
    const auto rate = bytes_per_second();
    if (!rate || remaining == 0 || !(*rate > 0.0)) return std::nullopt;
    const double seconds = std::ceil(static_cast<double>(remaining) / *rate);
    // Compared as a double first: a tiny rate gives a number no integer holds.
    if (!(seconds <= static_cast<double>(std::chrono::seconds(TIME_LEFT_LIMIT).count()))) return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

std::string format_rate(double bytes_per_second) {
    // Clamped into what a byte count can hold; NaN reads as 0.
    constexpr double most = static_cast<double>(std::numeric_limits<std::uint64_t>::max() / 2);
    const double clamped = bytes_per_second > 0.0 ? std::min(bytes_per_second, most) : 0.0;
    const auto whole = static_cast<std::uint64_t>(std::llround(clamped));
    if (whole < RATE_UNIT_STEP) return fmt::format("{} B/s", whole);
    // The byte counts' units (base 1024), but the next one from 1000 of the
    // smaller on, as it would read after rounding: a rate has no exact
    // boundary to keep, and "1011.7 KB/s" is read as a slip, "1.0 MB/s" is not.
    static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB"};
    double value = clamped / 1024.0;
    std::size_t unit = 0;
    while (unit + 1 < std::size(UNITS) && std::round(value * 10.0) >= RATE_UNIT_STEP * 10.0) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}/s", value, UNITS[unit]);
}

std::string format_time_left(std::chrono::seconds left) {
    const std::int64_t seconds = std::max<std::int64_t>(left.count(), 0);
    if (seconds < 60) return fmt::format("{} s left", seconds);
    // Whole minutes, rounded up; the unit is chosen after the rounding, so
    // 3599 s reads "1 h left", not "60 min left".
    const std::int64_t minutes = (seconds + 59) / 60;
    if (minutes < 60) return fmt::format("{} min left", minutes);
    const std::int64_t hours = minutes / 60;
    const std::int64_t rest = minutes % 60;
    if (rest == 0) return fmt::format("{} h left", hours);
    return fmt::format("{} h {} min left", hours, rest);
}

std::string transfer_status_text(std::uint64_t done, std::optional<std::uint64_t> total, const TransferRate& rate,
                                 RateShown shown) {
    std::string text = total ? fmt::format("{} / {}", format_bytes(done), format_bytes(*total)) : format_bytes(done);
    if (shown == RateShown::RateAndTimeLeft) {
        if (auto per_second = rate.bytes_per_second()) {
            text += FIGURE_SEPARATOR;
            text += format_rate(*per_second);
        }
    }
    if (total && *total > done) {
        if (auto left = rate.time_left(*total - done)) {
            text += FIGURE_SEPARATOR;
            text += format_time_left(*left);
        }
    }
    return text;
}

std::string no_connection_text(std::chrono::milliseconds next_try) {
    if (next_try <= std::chrono::milliseconds::zero()) return "No connection \u00b7 trying again";
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(next_try);
    return fmt::format("No connection \u00b7 next try in {} s", seconds.count());
}

}  // namespace launcher
