// The event channel and the sink: order, disconnection, dropped receivers,
// repaint requests, and one sender racing one receiver.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "progress.h"

namespace {

// Stops at the first status that is not Received, so Empty and Disconnected both end the loop. A
// caller that has to tell them apart polls once more itself.
std::vector<InstallEvent> drain(EventReceiver& receiver) {
    std::vector<InstallEvent> events;
    InstallEvent event;
    while (receiver.try_receive(event) == EventReceiver::Status::Received) events.push_back(event);
    return events;
}

TEST(ProgressChannel, DeliversEventsInOrderAndThenReportsEmpty) {
    auto [sender, receiver] = make_event_channel();
    // One event variable is reused by the drain loop, so a mix of alternatives, with and without a
    // total, also checks that a later receive fully replaces the earlier value.
    std::vector<InstallEvent> sent = {Starting{}, Downloading{5, std::nullopt}, Downloading{9, 9},
                                      Unpacking{0, 20},  Unpacking{20, 20},        Failed{"boom"}};
    for (const auto& event : sent) sender.send(event);
    EXPECT_EQ(drain(receiver), sent);
    InstallEvent event;
    EXPECT_EQ(receiver.try_receive(event), EventReceiver::Status::Empty);
}

TEST(ProgressChannel, ReportsDisconnectedOnlyAfterThePendingEvents) {
    auto [sender, receiver] = make_event_channel();
    sender.send(Starting{});
    sender.send(Done{});
    { EventSender gone = std::move(sender); }
    // The block above moved the sender into a local that died at its closing brace. The sending
    // end is therefore gone here, although the name sender is still in scope.
    InstallEvent event;
    ASSERT_EQ(receiver.try_receive(event), EventReceiver::Status::Received);
    EXPECT_EQ(event, InstallEvent(Starting{}));
    ASSERT_EQ(receiver.try_receive(event), EventReceiver::Status::Received);
    EXPECT_EQ(event, InstallEvent(Done{}));
    EXPECT_EQ(receiver.try_receive(event), EventReceiver::Status::Disconnected);
}

TEST(ProgressChannel, ReplacingASenderDisconnectsItsOldChannel) {
    auto first = make_event_channel();
    auto second = make_event_channel();
    // The assignment destroys the only sender of the first channel and puts the second channel's
    // sender in its place. From here first.sender feeds second.receiver, while first.receiver has
    // nobody left to wait for.
    first.sender = std::move(second.sender);
    InstallEvent event;
    EXPECT_EQ(first.receiver.try_receive(event), EventReceiver::Status::Disconnected);
    first.sender.send(Done{});
    ASSERT_EQ(second.receiver.try_receive(event), EventReceiver::Status::Received);
    EXPECT_EQ(event, InstallEvent(Done{}));
}

TEST(ProgressChannel, SendingAfterTheReceiverIsGoneIsSilent) {
    auto channel = make_event_channel();
    { EventReceiver gone = std::move(channel.receiver); }
    for (int i = 0; i < 1000; ++i) channel.sender.send(Downloading{static_cast<std::uint64_t>(i), 1000});
    channel.sender.send(Done{});
    SUCCEED();
}

TEST(ProgressChannel, DefaultEndsAreDisconnectedAndIgnoreSends) {
    EventSender sender;
    sender.send(Starting{});
    EventReceiver receiver;
    InstallEvent event;
    EXPECT_EQ(receiver.try_receive(event), EventReceiver::Status::Disconnected);
}

TEST(ProgressChannel, OneProducerOneConsumerKeepEveryEventInOrder) {
    auto [sender, receiver] = make_event_channel();
    constexpr std::uint64_t kCount = 200000;
    // The thread owns the sender through its closure. When the lambda has returned and the closure
    // is destroyed, the channel disconnects, and that is what ends the loop below.
    std::thread producer([sender = std::move(sender)]() mutable {
        for (std::uint64_t i = 0; i < kCount; ++i) sender.send(Downloading{i, kCount});
        sender.send(Done{});
    });
    std::uint64_t expected = 0;
    bool done = false;
    InstallEvent event;
    while (true) {
        auto status = receiver.try_receive(event);
        if (status == EventReceiver::Status::Disconnected) break;
        // Receiving does not wait, so an empty channel merely means that the producer is behind.
        // Yielding gives it processor time.
        if (status == EventReceiver::Status::Empty) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_FALSE(done) << "nothing may follow the terminal event";
        // The payload doubles as a sequence number: it must read 0, 1, 2 and so on, so a lost,
        // repeated or reordered event fails at once.
        if (auto* progress = std::get_if<Downloading>(&event)) {
            ASSERT_EQ(progress->done, expected);
            ++expected;
        } else {
            ASSERT_TRUE(std::holds_alternative<Done>(event));
            done = true;
        }
    }
    producer.join();
    // The last progress event carries 199999, and the increment after it brings the counter to
    // 200000.
    EXPECT_EQ(expected, kCount);
    EXPECT_TRUE(done);
}

TEST(ProgressSink, AsksForARepaintWithEverySendEvenWithoutAReceiver) {
    auto channel = make_event_channel();
    int repaints = 0;
    ProgressSink sink(std::move(channel.sender), [&repaints] { ++repaints; });
    sink.send(Starting{});
    sink.send(Downloading{1, 2});
    EXPECT_EQ(repaints, 2);
    EXPECT_EQ(drain(channel.receiver).size(), 2u);
    { EventReceiver gone = std::move(channel.receiver); }
    // The receiver is gone, so the event has nowhere to go, yet the repaint callback still runs
    // and the count goes from 2 to 3.
    sink.send(Done{});
    EXPECT_EQ(repaints, 3);
}

TEST(ProgressSink, WorksWithoutARepaintHandle) {
    auto channel = make_event_channel();
    ProgressSink sink(std::move(channel.sender));
    sink.send(Done{});
    EXPECT_EQ(drain(channel.receiver), std::vector<InstallEvent>{Done{}});
}

TEST(InstallEvent, BusyWhileAJobRuns) {
    struct Case {
        InstallEvent event;
        bool busy;
    };
    // Unpacking with a total of zero still counts as busy: the kind of event decides, not its
    // numbers.
    const Case cases[] = {{Starting{}, true}, {Downloading{1, std::nullopt}, true}, {Unpacking{0, 0}, true},
                          {Done{}, false},    {Failed{"x"}, false}};
    for (const auto& c : cases) EXPECT_EQ(is_busy(c.event), c.busy) << c.event.index();
}

}  // namespace
