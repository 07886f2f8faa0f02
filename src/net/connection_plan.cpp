#include "net/connection_plan.h"

#include <algorithm>

namespace launcher {

ConnectionPlan::ConnectionPlan(unsigned cap) : cap_(std::clamp(cap, 1u, MAX_CONNECTIONS)) {
    settled_ = cap_ == 1;
}

void ConnectionPlan::start(TimePoint now, std::uint64_t bytes) {
    wanted_ = 1;
    settled_ = cap_ == 1;
    started_ = true;
    kept_rate_.reset();
    kept_ = 1;
    next_step(now, bytes);
}

void ConnectionPlan::next_step(TimePoint now, std::uint64_t bytes) {
    step_start_ = now;
    step_bytes_ = bytes;
    measure_from_.reset();
}

void ConnectionPlan::disturbed(TimePoint now, std::uint64_t bytes) {
    if (!settled_) next_step(now, bytes);
}

void ConnectionPlan::lost_one() {
    wanted_ = std::max(1u, wanted_ - 1);
    settled_ = true;
}

unsigned ConnectionPlan::observe(TimePoint now, std::uint64_t bytes) {
    if (!started_) start(now, bytes);
    // A first look at the rate sizes the parts before the first step is
    // judged.
    if (!kept_rate_ && now - step_start_ >= FIRST_LOOK) {
        const double seconds = std::chrono::duration<double>(now - step_start_).count();
        latest_rate_ = static_cast<double>(bytes - step_bytes_) / seconds / wanted_;
    }
    if (!measure_from_ && now - step_start_ >= SETTLE) measure_from_ = {now, bytes};
    if (settled_ || !measure_from_ || now - step_start_ < JUDGE_AFTER) return wanted_;
    const double seconds = std::chrono::duration<double>(now - measure_from_->first).count();
    if (seconds <= 0) return wanted_;
    const double rate = static_cast<double>(bytes - measure_from_->second) / seconds;

    latest_rate_ = rate / wanted_;
    if (!kept_rate_ || rate >= *kept_rate_ * CLEAR_GROWTH) {
        // The first step, or one whose connections helped: try more.
        const bool doubled = kept_rate_ && kept_ == 1 && wanted_ == 2 && rate >= *kept_rate_ * DOUBLED;
        kept_rate_ = rate;
        kept_ = wanted_;
        if (wanted_ < cap_) {
            wanted_ = doubled ? cap_ : wanted_ + 1;
        } else {
            settled_ = true;
        }
    } else {
        // No clear gain: the step's connections go again.
        latest_rate_ = *kept_rate_ / kept_;
        wanted_ = kept_;
        settled_ = true;
    }
    next_step(now, bytes);
    return wanted_;
}

std::optional<double> ConnectionPlan::rate_per_connection() const { return latest_rate_; }

std::uint64_t ConnectionPlan::part_size(std::uint64_t left, unsigned running, std::uint64_t in_flight) const {
    std::uint64_t size = MIN_PART;
    if (latest_rate_) {
        const double timed = *latest_rate_ * std::chrono::duration<double>(PART_TIME).count();
        size = static_cast<std::uint64_t>(std::clamp(timed, static_cast<double>(MIN_PART), static_cast<double>(MAX_PART)));
    }
    // Near the end the rest is shared out, so that the connections end
    // together rather than one of them alone on a long last part.
    const std::uint64_t least = running > 1 ? TAIL_PART : MIN_PART;
    if (running > 1) size = std::min(size, std::max(least, (left + in_flight) / running));
    if (left <= size || left - size < least) return left;
    return size;
}

}  // namespace launcher
