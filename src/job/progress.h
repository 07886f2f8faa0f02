// Progress of an install job, from the worker thread to the screen.
//
// One job has one channel: the worker holds the only EventSender (inside its
// ProgressSink), the GUI thread holds the only EventReceiver. The channel is an
// unbounded FIFO; sending never blocks and never fails, and events sent after
// the receiver has been dropped vanish silently. Progress events carry
// absolute byte counts, so a receiver that keeps only the newest event of a
// batch loses nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"

namespace launcher {

namespace progress_detail {
struct Queue;
}

struct Starting {
    bool operator==(const Starting&) const = default;
};
// A download whose connection failed and that waits to try again, resuming:
// the try that comes next, of how many there are at most (0: it keeps
// trying until cancelled), and how long it waits from now.
struct Reconnect {
    unsigned attempt = 0;
    unsigned attempts = 0;
    std::chrono::milliseconds wait{0};
    bool operator==(const Reconnect&) const = default;
};
// A repair or update comparing the installed files with the archive's
// header: the bytes of the files checked so far, of the bytes to check.
struct Checking {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const Checking&) const = default;
};
struct Downloading {
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
    // Set while the download waits to reconnect; the counts are those it
    // will resume from. The next event without it says that data flows again.
    std::optional<Reconnect> reconnect{};
    bool operator==(const Downloading&) const = default;
};
struct Unpacking {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const Unpacking&) const = default;
};
// What a repair did, for the player: the files it wrote again and the
// bytes it fetched for them (none of either when every file held).
struct RepairReport {
    std::size_t files = 0;
    std::uint64_t downloaded = 0;
    bool operator==(const RepairReport&) const = default;
};
struct Done {
    // Set by a repair or update that mended the install in place; none
    // after a whole install.
    std::optional<RepairReport> repaired{};
    bool operator==(const Done&) const = default;
};
struct Failed {
    Failed() = default;
    explicit Failed(std::string message_in, ErrorKind kind_in = ErrorKind::Other,
                    std::optional<SpaceShortage> shortage_in = std::nullopt)
        : message(std::move(message_in)), kind(kind_in), shortage(shortage_in) {}

    // The whole error chain, or "Cancelled".
    std::string message;
    // Why, as the failing step classified it, for a sentence a player can
    // act on; and the figures of a disk that is too small.
    ErrorKind kind = ErrorKind::Other;
    std::optional<SpaceShortage> shortage;
    bool operator==(const Failed&) const = default;
};

using InstallEvent = std::variant<Starting, Checking, Downloading, Unpacking, Done, Failed>;

// True for Starting, Checking, Downloading and Unpacking: a job is running.
bool is_busy(const InstallEvent& event);


class EventSender {
public:
    EventSender() = default;
    explicit EventSender(std::shared_ptr<progress_detail::Queue> queue);
    EventSender(EventSender&&) noexcept;
    EventSender& operator=(EventSender&&) noexcept;
    ~EventSender();
    EventSender(const EventSender&) = delete;
    EventSender& operator=(const EventSender&) = delete;

    void send(InstallEvent event);

private:
    std::shared_ptr<progress_detail::Queue> queue_;
};

class EventReceiver {
public:
    enum class Status { Received, Empty, Disconnected };

    EventReceiver() = default;
    explicit EventReceiver(std::shared_ptr<progress_detail::Queue> queue);
    EventReceiver(EventReceiver&&) noexcept;
    EventReceiver& operator=(EventReceiver&&) noexcept;
    ~EventReceiver();
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;

    // Takes the oldest pending event without waiting. Disconnected means the
    // queue is empty and the sender is gone.
    Status try_receive(InstallEvent& out);

private:
    std::shared_ptr<progress_detail::Queue> queue_;
};

struct EventChannel {
    EventSender sender;
    EventReceiver receiver;
};
EventChannel make_event_channel();

// The worker's end of the channel plus the repaint request. Owned by the
// worker thread; moved, never copied.
class ProgressSink {
public:
    ProgressSink(EventSender events, std::function<void()> repaint = {})
        : events_(std::move(events)), repaint_(std::move(repaint)) {}

    // Queues the event and asks the window to repaint. Never blocks or fails.
    void send(InstallEvent event);

private:
    EventSender events_;
    std::function<void()> repaint_;
};

}  // namespace launcher
