// How many connections a download's body uses, judged by what they bring.
//
// A body starts on one connection. Once it has run for a step (JUDGE_AFTER),
// a second one is tried; each step that follows is judged by the rate of
// the whole download over its later part (after SETTLE, which the new
// connection's own start takes): a step whose rate grew clearly (by
// CLEAR_GROWTH) over the step before keeps its connection and tries one
// more, up to the cap; a step that did not gives it back, and the count
// stays there. A second connection that all but doubles the rate says the
// server limits each one: the rest up to the cap are tried at once. A line that one connection fills therefore sees a second for
// one step at most, and a server that limits each connection gets as many
// as help, up to MAX_CONNECTIONS.
//
// The plan only counts: the times and byte counts come from its caller, so
// that it decides the same on any machine. It also sizes the parts a
// connection asks for: about PART_TIME of one connection's rate, never
// below MIN_PART (TAIL_PART for the last parts shared out among several),
// so that each request a player pays a round trip for brings a lot.
//
// Plain value; one thread (the download's).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace launcher {

class ConnectionPlan {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr unsigned MAX_CONNECTIONS = 4;
    static constexpr std::chrono::milliseconds SETTLE{250};
    static constexpr std::chrono::milliseconds JUDGE_AFTER{750};
    static constexpr std::chrono::milliseconds FIRST_LOOK{100};
    // A step's rate against the one before, for the step's connection to
    // stay: at least a fifth more (a fourth connection adds a third at best).
    static constexpr double CLEAR_GROWTH = 1.2;
    static constexpr double DOUBLED = 1.6;
    static constexpr std::uint64_t MIN_PART = 16 * 1024 * 1024;
    static constexpr std::uint64_t TAIL_PART = 4 * 1024 * 1024;
    // Parts ahead of the front wait on the disk for the unpack behind the
    // download: a few of these at most.
    static constexpr std::uint64_t MAX_PART = 64 * 1024 * 1024;
    static constexpr std::chrono::milliseconds PART_TIME{5000};

    // At most `cap` connections (1: one, as without the plan).
    explicit ConnectionPlan(unsigned cap = MAX_CONNECTIONS);

    // The body starts, or starts again after a pause: one connection, and
    // nothing measured before counts. `bytes` is the count the later calls
    // grow from.
    void start(TimePoint now, std::uint64_t bytes);
    // The download's bytes so far at `now` (every connection's); returns
    // the connections wanted from now on.
    unsigned observe(TimePoint now, std::uint64_t bytes);
    // Something else held the download during the step (the unpack behind
    // it asked it to wait): the step is measured again from `now`.
    void disturbed(TimePoint now, std::uint64_t bytes);
    // A connection failed: one fewer from now on, and no more tries.
    void lost_one();

    unsigned wanted() const { return wanted_; }
    bool settled() const { return settled_; }
    // How many bytes a connection asks for next, of `left` bytes still to
    // ask for while `running` connections (this one among them) work, the
    // others with `in_flight` bytes of their parts still to come: about
    // PART_TIME at one connection's rate, at least MIN_PART, and the rest
    // whole when what would be left after it is less than MIN_PART. Near
    // the end, among several, each takes its share of all that is still to
    // come, so that they end together, in parts of TAIL_PART at least.
    std::uint64_t part_size(std::uint64_t left, unsigned running, std::uint64_t in_flight = 0) const;
    // The most a connection on trial asks for at a time before its step is
    // judged: the least part, so that one that does not help ends soon
    // after the judgement (a part that ends before it is followed by
    // another).
    static constexpr std::uint64_t TRIAL_PART = MIN_PART;
    // One connection's rate, in bytes a second, as last measured.
    std::optional<double> rate_per_connection() const;

private:
    void next_step(TimePoint now, std::uint64_t bytes);

    unsigned cap_;
    unsigned wanted_ = 1;
    bool settled_ = false;
    bool started_ = false;
    // The step under way: when it began, and its measure's start once SETTLE
    // has passed.
    TimePoint step_start_{};
    std::uint64_t step_bytes_ = 0;
    std::optional<std::pair<TimePoint, std::uint64_t>> measure_from_;
    // The rate of the last step kept, and the latest rate seen.
    std::optional<double> kept_rate_;
    unsigned kept_ = 1;
    std::optional<double> latest_rate_;
};

}  // namespace launcher
