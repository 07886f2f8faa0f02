// The job's event channel: an unbounded single-producer/single-consumer
// queue built as a singly linked list of nodes.
//
// The worker appends at the tail, the GUI thread takes from the head; the
// only word both touch is a node's `next` pointer, published with release and
// read with acquire. No lock is taken on either side, so the worker can never
// be held up by a frame that is slow to run, and the GUI thread never waits
// for the network.
#include "job/progress.h"

#include <utility>

namespace launcher {

namespace progress_detail {

struct Node {
    std::atomic<Node*> next{nullptr};
    std::optional<InstallEvent> event;  // empty in the stub at the head
};

struct Queue {
    Queue() : head(new Node), tail(head) {}
    ~Queue() {
        // Both ends are gone by now (each holds a reference), so nothing
        // else touches the list.
        for (Node* node = head; node != nullptr;) {
            Node* next = node->next.load(std::memory_order_relaxed);
            delete node;
            node = next;
        }
    }
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Producer side only.
    void push(InstallEvent event) {
        Node* node = new Node;
        node->event.emplace(std::move(event));
        tail->next.store(node, std::memory_order_release);
        tail = node;
    }

    // Consumer side only.
    bool pop(InstallEvent& out) {
        Node* next = head->next.load(std::memory_order_acquire);
        if (next == nullptr) return false;
        out = std::move(*next->event);
        next->event.reset();  // `next` becomes the new stub
        delete head;
        head = next;
        return true;
    }

    Node* head;  // owned by the consumer: the stub before the oldest event
    Node* tail;  // owned by the producer: the newest node
    std::atomic<bool> sender_alive{true};
    std::atomic<bool> receiver_alive{true};
};

}  // namespace progress_detail

bool is_busy(const InstallEvent& event) {
    return std::holds_alternative<Starting>(event) || std::holds_alternative<Checking>(event) ||
           std::holds_alternative<Downloading>(event) ||
           std::holds_alternative<Unpacking>(event);
}

// --- EventSender --------------------------------------------------------------

EventSender::EventSender(std::shared_ptr<progress_detail::Queue> queue) : queue_(std::move(queue)) {}
EventSender::EventSender(EventSender&&) noexcept = default;

EventSender& EventSender::operator=(EventSender&& other) noexcept {
    if (this != &other) {
        if (queue_) queue_->sender_alive.store(false, std::memory_order_release);
        queue_ = std::move(other.queue_);
    }
    return *this;
}

EventSender::~EventSender() {
    if (queue_) queue_->sender_alive.store(false, std::memory_order_release);
}

void EventSender::send(InstallEvent event) {
    if (!queue_) return;
    // Nobody will ever read it; dropping it here keeps a long job from piling
    // up events for a screen that has moved on to another job.
    if (!queue_->receiver_alive.load(std::memory_order_acquire)) return;
    queue_->push(std::move(event));
}

// --- EventReceiver ------------------------------------------------------------

EventReceiver::EventReceiver(std::shared_ptr<progress_detail::Queue> queue) : queue_(std::move(queue)) {}
EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
        if (queue_) queue_->receiver_alive.store(false, std::memory_order_release);
        queue_ = std::move(other.queue_);
    }
    return *this;
}

EventReceiver::~EventReceiver() {
    if (queue_) queue_->receiver_alive.store(false, std::memory_order_release);
}

EventReceiver::Status EventReceiver::try_receive(InstallEvent& out) {
    if (!queue_) return Status::Disconnected;
    // Read the sender's flag before looking at the list: if the sender was
    // already gone, everything it sent is visible to the pop below, so an
    // empty list then really is the end.
    const bool sender_alive = queue_->sender_alive.load(std::memory_order_acquire);
    if (queue_->pop(out)) return Status::Received;
    return sender_alive ? Status::Empty : Status::Disconnected;
}

EventChannel make_event_channel() {
    auto queue = std::make_shared<progress_detail::Queue>();
    return EventChannel{EventSender(queue), EventReceiver(queue)};
}

// --- ProgressSink -------------------------------------------------------------

void ProgressSink::send(InstallEvent event) {
    events_.send(std::move(event));
    if (repaint_) repaint_();
}

}  // namespace launcher
