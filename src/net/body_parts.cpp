#include "net/body_parts.h"

#include <algorithm>

#include "base/log.h"

namespace launcher {

bool is_strong_etag(std::string_view validator) { return validator.size() >= 2 && validator.front() == '"'; }

BodyParts::BodyParts(const std::filesystem::path& archive, const std::filesystem::path& owned_root,
                     HttpsOptions options, JobControl control, unsigned cap)
    : control_(control), rate_limit_(options.rate_limit), plan_(cap),
      connections_(archive, owned_root, std::move(options), control) {}

void BodyParts::plan(const RemoteArchive& remote, std::vector<HeldRange> order) {
    remote_ = remote;
    queue_ = std::move(order);
    own_since_.reset();
    shared_ = is_strong_etag(remote.validator) && !plan_.settled();
}

std::uint64_t BodyParts::left() const {
    std::uint64_t bytes = 0;
    for (const HeldRange& range : queue_) bytes += range.end - range.begin;
    return bytes;
}

void BodyParts::queue_front(HeldRange range) {
    auto later = std::ranges::find_if(queue_, [&](const HeldRange& queued) { return queued.begin > range.begin; });
    queue_.insert(later, range);
}

HeldRange BodyParts::take_front(std::uint64_t size) {
    HeldRange& front = queue_.front();
    const std::uint64_t length = front.end - front.begin;
    // No rest shorter than the least part a request is worth.
    if (size >= length || length - size < ConnectionPlan::TAIL_PART) {
        const HeldRange whole = front;
        queue_.erase(queue_.begin());
        return whole;
    }
    const HeldRange part{front.begin, front.begin + size};
    front.begin = part.end;
    return part;
}

bool BodyParts::over_before_judged(unsigned others, TimePoint now, std::uint64_t bytes) const {
    if (others > 0 || plan_.settled() || !own_since_) return false;
    // The own connection's rate since its first part: known once a part has
    // ended, also one too short for the plan's first look.
    const double elapsed = std::chrono::duration<double>(now - own_since_->first).count();
    if (elapsed <= 0 || bytes <= own_since_->second) return false;
    const double rate = static_cast<double>(bytes - own_since_->second) / elapsed;
    // A second connection is tried a step after the start and kept only
    // once a step of its own is judged: a rest that one connection brings
    // sooner than that leaves it nothing to help with, and each part would
    // cost a request.
    const double seconds = static_cast<double>(left()) / rate;
    return seconds < 2 * std::chrono::duration<double>(ConnectionPlan::JUDGE_AFTER).count();
}

std::optional<HeldRange> BodyParts::take_own(TimePoint now, std::uint64_t bytes) {
    if (queue_.empty()) return std::nullopt;
    if (!own_since_) own_since_ = {now, bytes};
    const unsigned others = connections_.running();
    // Alone for good: the rest of the range in one request, as always.
    if (!shared_ || (plan_.settled() && plan_.wanted() == 1 && others == 0) || over_before_judged(others, now, bytes))
        return take_front(queue_.front().end - queue_.front().begin);
    return take_front(plan_.part_size(left(), others + 1, connections_.in_flight()));
}

std::vector<PartConnections::Report> BodyParts::collect() {
    std::vector<PartConnections::Report> reports = connections_.collect();
    for (const PartConnections::Report& report : reports) {
        if (!report.ended) continue;
        if (report.reached < report.part.end) queue_front({report.reached, report.part.end});
        // A connection that failed on its own says the server will not take
        // more: no more are tried.
        if (report.error && !report.closed && !report.paused) plan_.lost_one();
    }
    return reports;
}

void BodyParts::steer(TimePoint now, std::uint64_t bytes) {
    if (!shared_) return;
    if (rate_limit_ && rate_limit_->bytes_per_second() > 0) plan_.disturbed(now, bytes);
    const unsigned wanted = plan_.observe(now, bytes);
    unsigned others = connections_.running();
    // One more than help ends with its part (closed at once, what it had
    // on its way would come again): it is given no other.
    if (wanted < last_wanted_) logging::install_log().info("{} connection(s) from now on", wanted);
    last_wanted_ = wanted;
    while (others + 1 < wanted && !queue_.empty() && !control_.paused()) {
        std::uint64_t size = plan_.part_size(left(), others + 2, connections_.in_flight());
        // On trial until the step is judged: a part that ends soon.
        if (!plan_.settled()) size = std::min(size, ConnectionPlan::TRIAL_PART);
        // What the others fetch ahead of the front waits on the disk: never
        // more than the room for it.
        const std::uint64_t in_flight = connections_.in_flight();
        const std::uint64_t room = ahead_cap_ > in_flight ? ahead_cap_ - in_flight : 0;
        if (room < ConnectionPlan::TAIL_PART) return;
        size = std::min(size, room);
        const HeldRange part = take_front(size);
        if (auto opened = connections_.open(remote_, part); !opened) {
            logging::install_log().warn("no connection of its own for bytes {}-{}: {:#}", part.begin, part.end - 1,
                                        opened.error());
            queue_front(part);
            plan_.lost_one();
            return;
        }
        ++others;
        logging::install_log().info("a connection of {} for bytes {}-{}", others + 1, part.begin, part.end - 1);
    }
}

void BodyParts::drop_everything() {
    connections_.close_all();
    (void)connections_.collect();
    connections_.release_file();
    queue_.clear();
    shared_ = false;
}

}  // namespace launcher
