#include "job/rate_limit.h"

#include <algorithm>
#include <charconv>

namespace launcher {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t MAX_RATE = std::uint64_t{1} << 40;

}  // namespace

RateLimit::RateLimit(std::uint64_t bytes_per_second) { set(bytes_per_second); }

void RateLimit::set(std::uint64_t bytes_per_second) {
    MutexLock lock(mutex_);
    rate_ = bytes_per_second;
    // The new limit measures from now: what the old one still owed is
    // forgiven, what it allowed ahead is not carried over.
    due_ = Clock::now();
}

std::uint64_t RateLimit::bytes_per_second() const {
    MutexLock lock(mutex_);
    return rate_;
}

Result<> RateLimit::take(std::uint64_t bytes, const JobControl& control) {
    Clock::time_point due;
    {
        MutexLock lock(mutex_);
        if (rate_ == 0) return control.check();
        const Clock::time_point now = Clock::now();
        // After a lull the budget starts again, with a small burst at most.
        due_ = std::max(due_, now - std::chrono::duration_cast<Clock::duration>(BURST));
        due_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(bytes) / static_cast<double>(rate_)));
        due = due_;
    }
    while (true) {
        TRY(control.check());
        if (control.paused()) return {};
        const Clock::time_point now = Clock::now();
        {
            MutexLock lock(mutex_);
            // A change of the limit meanwhile moved the budget to now.
            if (rate_ == 0) return {};
            due = std::min(due, due_);
        }
        if (now >= due) return {};
        const auto step = std::min<Clock::duration>(due - now, WAIT_STEP);
        TRY(control.pause(std::chrono::ceil<std::chrono::milliseconds>(step)));
    }
}

std::optional<std::uint64_t> parse_rate(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end == text.data()) return std::nullopt;
    std::string_view suffix(end, text.data() + text.size() - end);
    std::uint64_t unit = 1;
    if (suffix == "k" || suffix == "K") unit = 1024;
    else if (suffix == "m" || suffix == "M") unit = 1024 * 1024;
    else if (suffix == "g" || suffix == "G") unit = 1024 * 1024 * 1024;
    else if (!suffix.empty()) return std::nullopt;
    if (value == 0 || value > MAX_RATE / unit) return std::nullopt;
    return value * unit;
}

}  // namespace launcher
