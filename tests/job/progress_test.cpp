// The event channel and the sink: order, disconnection, dropped receivers,
// repaint requests, and one sender racing one receiver; the pace; and the
// events the job's adapter makes of a step's counts.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "job/progress.h"
#include "job/progress_events.h"
#include "job/progress_pace.h"

namespace launcher {

namespace {

// Install events travel from a sender, a sink or a ProgressEvents through a channel to its
// receiver, where the tests read them back and compare them whole. The first tests use the
// channel's two ends directly, the next add the repaint callback, and the later ones set the clock
// by hand to decide which counts go out. drain stops at the first status other than Received, so
// it treats an empty and a disconnected channel alike. Apart from the producer and consumer test,
// sending and draining share one thread, so a drained list is complete.
std::vector<InstallEvent> drain(EventReceiver& receiver) {
    std::vector<InstallEvent> events;
    InstallEvent event;
    while (receiver.try_receive(event) == EventReceiver::Status::Received) events.push_back(event);
    return events;
}

// The sender stays alive to the end of the test, which is why the emptied channel reports Empty
// and not Disconnected.
TEST(ProgressChannel, DeliversEventsInOrderAndThenReportsEmpty) {
    auto [sender, receiver] = make_event_channel();
    std::vector<InstallEvent> sent = {Starting{}, Downloading{5, std::nullopt}, Downloading{9, 9},
                                      Unpacking{0, 20},  Unpacking{20, 20},        Failed{"boom"}};
    for (const auto& event : sent) sender.send(event);
    EXPECT_EQ(drain(receiver), sent);
    InstallEvent event;
    EXPECT_EQ(receiver.try_receive(event), EventReceiver::Status::Empty);
}

// The sender is moved into an inner block and destroyed at its closing brace while two events are
// still waiting. A reader that stops at Disconnected would lose the final Done if the disconnect
// overtook them.
TEST(ProgressChannel, ReportsDisconnectedOnlyAfterThePendingEvents) {
    auto [sender, receiver] = make_event_channel();
    sender.send(Starting{});
    sender.send(Done{});
    { EventSender gone = std::move(sender); }
    InstallEvent event;
    ASSERT_EQ(receiver.try_receive(event), EventReceiver::Status::Received);
    EXPECT_EQ(event, InstallEvent(Starting{}));
    ASSERT_EQ(receiver.try_receive(event), EventReceiver::Status::Received);
    EXPECT_EQ(event, InstallEvent(Done{}));
    EXPECT_EQ(receiver.try_receive(event), EventReceiver::Status::Disconnected);
}

// Move assignment has to let go of the channel the sender held before. Nothing else can send on
// the first channel, so its receiver must see the end instead of staying Empty for ever.
TEST(ProgressChannel, ReplacingASenderDisconnectsItsOldChannel) {
    auto first = make_event_channel();
    auto second = make_event_channel();
    first.sender = std::move(second.sender);
    InstallEvent event;
    EXPECT_EQ(first.receiver.try_receive(event), EventReceiver::Status::Disconnected);
    // The moved sender now feeds the second channel, so its event arrives at the second receiver.
    first.sender.send(Done{});
    ASSERT_EQ(second.receiver.try_receive(event), EventReceiver::Status::Received);
    EXPECT_EQ(event, InstallEvent(Done{}));
}

// There is no receiver left to read from, so the test passes simply by getting through all the
// sends without a crash or a block.
TEST(ProgressChannel, SendingAfterTheReceiverIsGoneIsSilent) {
    auto channel = make_event_channel();
    { EventReceiver gone = std::move(channel.receiver); }
    for (int i = 0; i < 1000; ++i) channel.sender.send(Downloading{static_cast<std::uint64_t>(i), 1000});
    channel.sender.send(Done{});
    SUCCEED();
}

// Ends made without a channel count as disconnected, not empty, so a loop that polls until the
// disconnect stops at once.
TEST(ProgressChannel, DefaultEndsAreDisconnectedAndIgnoreSends) {
    EventSender sender;
    sender.send(Starting{});
    EventReceiver receiver;
    InstallEvent event;
    EXPECT_EQ(receiver.try_receive(event), EventReceiver::Status::Disconnected);
}

TEST(ProgressChannel, OneProducerOneConsumerKeepEveryEventInOrder) {
    auto [sender, receiver] = make_event_channel();
    constexpr std::uint64_t COUNT = 200000;
    // The sender moves into the thread's closure and is destroyed with it when the thread
    // finishes. That is what ends the loop below: a sending end kept alive here would leave it
    // polling an empty channel.
    std::thread producer([sender = std::move(sender)]() mutable {
        for (std::uint64_t i = 0; i < COUNT; ++i) sender.send(Downloading{i, COUNT});
        sender.send(Done{});
    });
    std::uint64_t expected = 0;
    bool done = false;
    InstallEvent event;
    while (true) {
        auto status = receiver.try_receive(event);
        // Pending events are delivered before the disconnect is reported, so leaving here loses
        // none.
        if (status == EventReceiver::Status::Disconnected) break;
        // Empty only means that the producer is behind; it does not mark the end.
        if (status == EventReceiver::Status::Empty) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_FALSE(done) << "nothing may follow the terminal event";
        if (auto* progress = std::get_if<Downloading>(&event)) {
            // The producer numbers its events from 0, so this one comparison catches a lost, a
            // repeated and a reordered event.
            ASSERT_EQ(progress->done, expected);
            ++expected;
        } else {
            ASSERT_TRUE(std::holds_alternative<Done>(event));
            done = true;
        }
    }
    producer.join();
    EXPECT_EQ(expected, COUNT);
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
    // The event itself has nowhere to go now, but the callback still runs, which makes the third
    // repaint.
    sink.send(Done{});
    EXPECT_EQ(repaints, 3);
}

TEST(ProgressSink, WorksWithoutARepaintHandle) {
    auto channel = make_event_channel();
    ProgressSink sink(std::move(channel.sender));
    sink.send(Done{});
    EXPECT_EQ(drain(channel.receiver), std::vector<InstallEvent>{Done{}});
}

// Being busy depends on the kind of event and not on its counts: unpacking 0 of 0 is still busy.
TEST(InstallEvent, BusyWhileAJobRuns) {
    struct Case {
        InstallEvent event;
        bool busy;
    };
    const Case cases[] = {{Starting{}, true}, {Downloading{1, std::nullopt}, true}, {Unpacking{0, 0}, true},
                          {Done{}, false},    {Failed{"x"}, false}};
    for (const auto& c : cases) EXPECT_EQ(is_busy(c.event), c.busy) << c.event.index();
}

}  // namespace

// --- ProgressPace: the 4 MiB step, and timed events for slow transfers ------

namespace {

using namespace std::chrono_literals;

// The handle reads this object through its pointer, so assigning now moves the time for whoever
// holds the handle. The FakeClock must therefore stay in place and outlive every user of it.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
    MonotonicClock handle() {
        return [this] { return now; };
    }
};

// Both limits are measured from the last count that was due. After 10 at 1100 ms, 110 is a whole
// step on and due at 1210 ms. 120 at 1400 ms is only 10 bytes and 190 ms later, so it waits, while
// 121 at 1460 ms is 250 ms later and due.
TEST(ProgressPace, StepAndIntervalDecideTogether) {
    constexpr std::uint64_t step = 100;
    struct Case {
        const char* what;
        std::chrono::milliseconds after;  // time since the pace started
        std::uint64_t done;
        bool due;
    };
    // One run through the cases, in order: each builds on the one before.
    const Case cases[] = {
        {"no new bytes, time passed", 1000ms, 0, false},
        {"new bytes before the interval", 1100ms, 10, true},  // the interval has long passed
        {"more bytes within the interval", 1200ms, 20, false},
        {"a whole step within the interval", 1210ms, 110, true},
        {"the interval restarts at a step event", 1400ms, 120, false},
        {"new bytes after the interval", 1460ms, 121, true},
        {"time passes with no new bytes", 5000ms, 121, false},
        {"a count that went back is never sent", 6000ms, 50, false},
    };
    FakeClock clock;
    ProgressPace pace(step, 0, clock.handle());
    for (const auto& c : cases) {
        // Each time is absolute, counted from the start of the pace, not added to the row before.
        clock.now = std::chrono::steady_clock::time_point{} + c.after;
        EXPECT_EQ(pace.due(c.done), c.due) << c.what;
    }
    // The refused count of 50 must not lower the mark. In unsigned arithmetic 50 - 121 would wrap
    // to a huge number and look like more than a step, so going back needs its own check.
    EXPECT_EQ(pace.last_reported(), 121u);
}

// With no time passing only the distance from the last report counts: 4, 8 and 12 are each 4 on,
// and 13 is just 1 past 12.
TEST(ProgressPace, AFrozenClockGivesOnlyStepEvents) {
    FakeClock clock;
    ProgressPace pace(4, 0, clock.handle());
    std::vector<std::uint64_t> sent;
    for (std::uint64_t done = 1; done <= 13; ++done) {
        if (pace.due(done)) sent.push_back(done);
    }
    EXPECT_EQ(sent, (std::vector<std::uint64_t>{4, 8, 12}));
}

// --- ProgressEvents: a step's counts made into the screen's events ---------

constexpr std::uint64_t MiB = 1024 * 1024;

// A count past the total is capped when checking, so 12 of 10 goes out as 10 of 10. An unknown
// length stays nullopt and does not become 0.
TEST(ProgressEvents, EachPhaseMakesItsOwnEvent) {
    struct Case {
        const char* what;
        ProgressPhase phase;
        std::optional<std::uint64_t> total;
        std::uint64_t completed;
        InstallEvent shown;
    };
    const Case cases[] = {
        {"checking", ProgressPhase::Checking, 10, 4, Checking{4, 10}},
        {"checking past the bytes to check", ProgressPhase::Checking, 10, 12, Checking{10, 10}},
        {"downloading", ProgressPhase::Downloading, 10, 4, Downloading{4, 10}},
        {"downloading a body of unknown length", ProgressPhase::Downloading, std::nullopt, 4,
         Downloading{4, std::nullopt}},
        {"unpacking", ProgressPhase::Unpacking, 10, 4, Unpacking{4, 10}},
    };
    for (const auto& c : cases) {
        auto channel = make_event_channel();
        ProgressSink sink(std::move(channel.sender));
        ProgressEvents events(sink, c.phase);
        // The total has to be set first, because the event made by the next call carries it.
        events.set_total(c.total);
        events.show_completed(c.completed);
        EXPECT_EQ(drain(channel.receiver), std::vector<InstallEvent>{c.shown}) << c.what;
    }
}

// The clock stands still until the last two steps, so up to there only the 4 MiB step decides.
// Setting the total and beginning a run send nothing themselves.
TEST(ProgressEvents, CountsGoOutAtThePaceWhichEachRunStartsAgain) {
    auto channel = make_event_channel();
    ProgressSink sink(std::move(channel.sender));
    FakeClock clock;
    ProgressEvents events(sink, ProgressPhase::Unpacking, clock.handle());
    events.set_total(100 * MiB);
    events.show_completed(0);
    events.begin_counting(0);
    for (std::uint64_t done = 1; done <= 9; ++done) events.set_completed(done * MiB);  // 4 and 8 are due
    // Shown at once; the pace still counts from 8.
    events.show_completed(9 * MiB);
    // 11 is 3 MiB past 8 and stays back; 12 is 4 MiB past it and goes out. Had showing 9 moved the
    // pace, 12 would be only 3 MiB on and missing from the list.
    events.set_completed(11 * MiB);
    events.set_completed(12 * MiB);
    // A new run (another response's body) counts from its own start.
    events.begin_counting(13 * MiB);
    // 16 is 3 MiB past the new start at 13 and is held back, though it is 4 MiB past the 12 sent
    // last; 17 is the first one due.
    events.set_completed(16 * MiB);
    events.set_completed(17 * MiB);
    // A slow step: new bytes once the interval has passed, none without.
    clock.now += PROGRESS_INTERVAL;
    // Five bytes are far less than a step, so only the passed interval lets them out.
    events.set_completed(17 * MiB + 5);
    clock.now += PROGRESS_INTERVAL;
    events.set_completed(17 * MiB + 5);
    const std::vector<InstallEvent> expected = {
        Unpacking{0, 100 * MiB},  Unpacking{4 * MiB, 100 * MiB},  Unpacking{8 * MiB, 100 * MiB},
        Unpacking{9 * MiB, 100 * MiB}, Unpacking{12 * MiB, 100 * MiB}, Unpacking{17 * MiB, 100 * MiB},
        Unpacking{17 * MiB + 5, 100 * MiB}};
    EXPECT_EQ(drain(channel.receiver), expected);
}

TEST(ProgressEvents, AWaitToReconnectCarriesTheNextTryUntilDataFlowsAgain) {
    auto channel = make_event_channel();
    int repaints = 0;
    ProgressSink sink(std::move(channel.sender), [&repaints] { ++repaints; });
    ProgressEvents events(sink, ProgressPhase::Downloading);
    // A first try that failed before any response still names the archive's size.
    using std::chrono::seconds;
    // The total comes with the call because set_total has not run yet.
    events.waiting_to_reconnect(0, 100, 1, 5, seconds(1));
    events.set_total(100);
    events.begin_counting(0);
    events.show_completed(30);
    events.waiting_to_reconnect(30, 100, 1, 5, seconds(1));
    // The count is still 30, yet the event goes out: news of a wait does not pass through the
    // pace, which would hold back an unchanged count.
    events.waiting_to_reconnect(30, 100, 2, 0, seconds(60));
    // This sends the same 30 of 100 without a Reconnect, so the notice of the wait goes away
    // before any new byte arrives.
    events.reconnected(30);
    const std::vector<InstallEvent> expected = {
        Downloading{0, 100, Reconnect{1, 5, seconds(1)}}, Downloading{30, 100},
        Downloading{30, 100, Reconnect{1, 5, seconds(1)}}, Downloading{30, 100, Reconnect{2, 0, seconds(60)}},
        Downloading{30, 100}};
    EXPECT_EQ(drain(channel.receiver), expected);
    EXPECT_EQ(repaints, 5) << "every event asks for a repaint";
}

}  // namespace

}  // namespace launcher
