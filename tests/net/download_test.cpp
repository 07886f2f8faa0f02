// The download step against a real nginx (the success path, HTTP/2 and
// HTTP/1.1) and the scripted HTTPS server (everything nginx will not do).

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/platform.h"
#include "job/disk_space.h"
#include "job/progress_events.h"
#include "job/rate_limit.h"
#include "net/download.h"
#include "net/resume_record.h"
#include "base/bytes.h"
#include "support/installer_support.h"
#include "support/log_capture.h"

namespace launcher {

namespace {

using namespace installer_test;
using namespace std::chrono_literals;

// What one run of the download leaves for a test to look at: the result and the progress events in
// the order they were recorded. `chain()` gives "success" for a run that did not fail, so an
// assertion message can print it either way without reading an error that is not there.
struct Outcome {
    Result<> result;
    std::vector<InstallEvent> events;
    std::string chain() const { return result ? std::string("success") : result.error().chain(); }
};

// Runs `download_archive` on the calling thread and returns once it has. The control is taken by
// value, yet a cancel or pause from a test still reaches the run: copies of a JobControl act on
// the same job, which the tests that cancel through a captured copy rely on too.
Outcome download(const std::string& url, const fs::path& file, const DownloadOptions& options = trusting_test_ca(),
                 JobControl control = {}) {
    EventRecorder recorder;
    // The recorder's meter goes by the same clock as the download's options, so a test that sets
    // `progress_clock` changes when timed events come here as well.
    auto result = download_archive(url, file, control, recorder.meter(ProgressPhase::Downloading, options.progress_clock),
                                   options);
    return {std::move(result), recorder.events()};
}

// The body the scripted server sends: bytes i % 251.
std::string server_body(std::size_t size) {
    std::string bytes(size, '\0');
    // 251 is a prime, so the pattern does not line up with blocks whose size is a power of two:
    // index 251 holds 0 again and index 256 holds 5. A block saved one block too early or too late
    // therefore shows up in a plain comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// Builds the events a run without reconnects should give: one Downloading for each count, with the
// same total and `reconnect` left unset. A total of `nullopt` stands for a body whose length the
// server did not state.
std::vector<InstallEvent> progress(std::initializer_list<std::uint64_t> done, std::optional<std::uint64_t> total) {
    std::vector<InstallEvent> events;
    for (auto d : done) events.push_back(Downloading{d, total});
    return events;
}

// --- nginx ------------------------------------------------------------------------

class DownloadFromNginx : public ::testing::TestWithParam<bool> {
protected:
    // One nginx serves both protocols' runs. The sizes lie around the 4 MiB progress step: 9 MiB
    // is two steps and a rest, 4 MiB exactly one, 3 MiB + 17 less than one, and the empty file
    // none. The seeds differ, so a file served under the wrong name cannot pass for the right one.
    static void SetUpTestSuite() {
        root_ = new TempDir;
        write_file(*root_ / "nine.7z", pattern_bytes(9 * MiB, 1));
        write_file(*root_ / "four.7z", pattern_bytes(4 * MiB, 2));
        write_file(*root_ / "small.7z", pattern_bytes(3 * MiB + 17, 3));
        write_file(*root_ / "empty.7z", "");
        write_file(*root_ / "client.7z", pattern_bytes(1000, 4));
        nginx_ = new Nginx(root_->path());
    }
    static void TearDownTestSuite() {
        // nginx goes first because it serves out of the folder that `root_` owns.
        delete nginx_;
        delete root_;
    }
    // The test parameter chooses the protocol: true is HTTP/2 and false HTTP/1.1, as the names
    // given at the instantiation show.
    std::string url(const std::string& path) const { return nginx_->url(path, GetParam()); }

    static TempDir* root_;
    static Nginx* nginx_;
    TempDir dir_;
};
TempDir* DownloadFromNginx::root_ = nullptr;
Nginx* DownloadFromNginx::nginx_ = nullptr;

TEST_P(DownloadFromNginx, NineMebibytesReportEveryFourAndTheEnd) {
    LogCapture log("launcher::install");
    auto outcome = download(url("/nine.7z"), dir_ / "client.7z");
    ASSERT_TRUE(outcome.result) << outcome.chain();
    // The events at 4 and 8 MiB are steps; the one at 9 MiB is the end's, which goes out whatever
    // the distance from the last step.
    EXPECT_EQ(outcome.events, progress({4 * MiB, 8 * MiB, 9 * MiB}, 9 * MiB));
    EXPECT_EQ(read_file(dir_ / "client.7z"), pattern_bytes(9 * MiB, 1));
    // 9 * 1048576 = 9437184: the log states the length in plain bytes, as the server gave it.
    EXPECT_TRUE(log.contains("info downloading " + url("/nine.7z") + " (9437184 bytes)"));
}

TEST_P(DownloadFromNginx, ExactlyFourMebibytesReportTwiceAtTheSameCount) {
    auto outcome = download(url("/four.7z"), dir_ / "client.7z");
    ASSERT_TRUE(outcome.result) << outcome.chain();
    // The step at 4 MiB and the end of the body each send an event, and neither is dropped because
    // the other has the same count. A receiver must therefore accept two equal counts in a row.
    EXPECT_EQ(outcome.events, progress({4 * MiB, 4 * MiB}, 4 * MiB));
}

TEST_P(DownloadFromNginx, LessThanFourMebibytesReportOnlyTheEnd) {
    auto outcome = download(url("/small.7z"), dir_ / "client.7z");
    ASSERT_TRUE(outcome.result) << outcome.chain();
    EXPECT_EQ(outcome.events, progress({3 * MiB + 17}, 3 * MiB + 17));
    EXPECT_EQ(read_file(dir_ / "client.7z"), pattern_bytes(3 * MiB + 17, 3));
}

TEST_P(DownloadFromNginx, EmptyBodyReportsZeroOfZero) {
    // Something to overwrite: an empty body writes no bytes, so only an explicit truncation brings
    // this file to size 0.
    write_file(dir_ / "client.7z", "old attempt");
    auto outcome = download(url("/empty.7z"), dir_ / "client.7z");
    ASSERT_TRUE(outcome.result) << outcome.chain();
    // The total is a known 0 here, not an unknown one, so whoever turns progress into a share has
    // to cope with 0 of 0.
    EXPECT_EQ(outcome.events, progress({0}, 0));
    EXPECT_EQ(fs::file_size(dir_ / "client.7z"), 0u);
}

TEST_P(DownloadFromNginx, FollowsTheServersRedirect) {
    auto outcome = download(url("/moved"), dir_ / "client.7z");
    ASSERT_TRUE(outcome.result) << outcome.chain();
    // These are the 1000 bytes the suite put in the served folder, so what was saved is the
    // redirect's target and not the body of the redirect itself.
    EXPECT_EQ(read_file(dir_ / "client.7z"), pattern_bytes(1000, 4));
}

TEST_P(DownloadFromNginx, MissingFileIsABadStatusAndLeavesTheFileAlone) {
    // Content that has to survive: the status is judged before the file is opened for writing, so
    // an answer of 404 costs nothing that an earlier run left there.
    write_file(dir_ / "client.7z", "previous");
    auto outcome = download(url("/nothing-here.7z"), dir_ / "client.7z");
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().outermost(), "bad status from " + url("/nothing-here.7z"));
    // Compared by its start only, because HTTP/2 has no reason phrase: over HTTP/1.1 a text may
    // follow the number, over HTTP/2 none is sent.
    EXPECT_TRUE(outcome.result.error().messages().at(1).starts_with("HTTP status 404")) << outcome.chain();
    EXPECT_EQ(read_file(dir_ / "client.7z"), "previous");
    EXPECT_TRUE(outcome.events.empty());
}

TEST_P(DownloadFromNginx, BuiltInRootsDoNotTrustTheTestCa) {
    // Options as they are by default, without the test's own CA. The server's certificate then has
    // no root to lead to, and the failure belongs to the request, before a file is made.
    const DownloadOptions built_in_roots;
    auto outcome = download(url("/small.7z"), dir_ / "client.7z", built_in_roots);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().outermost(), "requesting " + url("/small.7z"));
    EXPECT_NE(outcome.chain().find("certificate"), std::string::npos) << outcome.chain();
    EXPECT_FALSE(fs::exists(dir_ / "client.7z"));
}

TEST_P(DownloadFromNginx, ACancelledDownloadContinuesUntilTheFileOnTheServerChanges) {
    // Both protocols' runs share the served folder, and this test replaces its file and moves the
    // date ahead. A name for each protocol keeps the second run from starting with what the first
    // one left.
    const std::string name = GetParam() ? "resume-h2.7z" : "resume-h1.7z";
    const std::uint64_t size = 12 * MiB;
    write_file(*root_ / name, pattern_bytes(size, 7));
    const fs::path file = dir_ / "client.7z";
    // "Cancel" pressed as the first progress event (at 4 MiB) goes out.
    JobControl control;
    auto channel = make_event_channel();
    // The callback runs as an event goes out, on the thread that downloads, so the cancel lands at
    // a known place: after the first 4 MiB step and well before the end at 12 MiB.
    ProgressSink pressing(std::move(channel.sender), [control] { control.cancel(); });
    const DownloadOptions options = trusting_test_ca();
    ProgressEvents downloading(pressing, ProgressPhase::Downloading, options.progress_clock);
    auto cancelled = download_archive(url("/" + name), file, control, downloading, options);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().chain(), "cancelled");
    // Two layers are unwrapped: the first `value()` says the record could be read, the second that
    // there was one at all.
    const std::uint64_t recorded = read_resume_record(resume_record_path(file)).value().value().length;
    // The lower bound holds because the cancel came with the 4 MiB step, whose bytes count as
    // arrived. The upper bound makes the rest of the test meaningful: with nothing missing there
    // would be nothing to resume.
    EXPECT_GE(recorded, 4 * MiB);
    EXPECT_LT(recorded, size);

    LogCapture log("launcher::install");
    auto resumed = download(url("/" + name), file);
    ASSERT_TRUE(resumed.result) << resumed.chain();
    EXPECT_EQ(read_file(file), pattern_bytes(size, 7));
    EXPECT_TRUE(log.contains("info resuming at " + std::to_string(recorded) + " of " + std::to_string(size)));
    ASSERT_FALSE(resumed.events.empty());
    // The first event of the resumed run starts at the recorded length, not at 0, so a progress
    // bar does not jump back when a download is continued.
    EXPECT_EQ(resumed.events.front(), InstallEvent(Downloading{recorded, size}));

    // Another file under the same name (nginx's ETag is its time and size):
    // nothing of the earlier one is kept.
    write_file(*root_ / name, pattern_bytes(size, 8));
    // The new file has the old one's size, so only its time can change nginx's ETag, and two
    // writes may fall within the same second. Putting the time an hour ahead makes the version
    // differ for certain.
    fs::last_write_time(*root_ / name, fs::file_time_type::clock::now() + std::chrono::hours(1));
    LogCapture again_log("launcher::install");
    auto again = download(url("/" + name), file);
    ASSERT_TRUE(again.result) << again.chain();
    EXPECT_EQ(read_file(file), pattern_bytes(size, 8));
    EXPECT_TRUE(again_log.contains("changed since the earlier download"));
    EXPECT_FALSE(again_log.contains("resuming at"));
}

// GoogleTest allows only letters, digits and underscores in a parameter's name, hence "Http2" and
// "Http1" rather than the protocols' usual spelling.
INSTANTIATE_TEST_SUITE_P(Protocols, DownloadFromNginx, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Http2" : "Http1"); });

// --- The scripted server --------------------------------------------------------

class DownloadScripted : public ::testing::Test {
protected:
    // One server for the suite, told what to do by each request's path; the tests need no setup of
    // their own on it.
    static void SetUpTestSuite() { server_ = new ScriptedServer; }
    static void TearDownTestSuite() { delete server_; }
    static std::string url(const std::string& path) { return server_->url(path); }

    static ScriptedServer* server_;
    TempDir dir_;
};
ScriptedServer* DownloadScripted::server_ = nullptr;

// A request that must fail and how the failure reads: the outermost message is compared exactly
// once the URL is filled in, while the cause may stand anywhere in the chain.
struct FailureCase {
    const char* name;
    const char* path;
    const char* outer;  // "{}" is the URL
    const char* cause;  // contained in the rest of the chain
};

TEST_F(DownloadScripted, RequestFailuresNeverTouchTheFile) {
    // A path "/hops/N/..." makes N + 1 redirects: "/hops/10" is eleven and must fail here, while
    // "/hops/9" is ten and succeeds among the bodies further down. The two cases together fix the
    // limit at ten, so a change of the limit has to touch both.
    const FailureCase cases[] = {
        {"404", "/status/404", "bad status from {}", "HTTP status 404 Not Found"},
        {"503", "/status/503", "bad status from {}", "HTTP status 503 Service Unavailable"},
        {"redirect to http", "/tohttp", "requesting {}", "refusing a redirect to a non-https address: http://"},
        {"redirect loop", "/loop", "requesting {}", "redirects"},
        {"eleven redirects", "/hops/10/bytes/10", "requesting {}", "redirects"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so that damage done by one case cannot be taken for that of
        // the next.
        write_file(dir_ / "client.7z", "previous");
        auto outcome = download(url(c.path), dir_ / "client.7z");
        ASSERT_FALSE(outcome.result);
        std::string outer = c.outer;
        // Each `outer` must contain "{}": without it `find` gives npos and `replace` throws
        // `std::out_of_range`.
        outer.replace(outer.find("{}"), 2, url(c.path));
        EXPECT_EQ(outcome.result.error().outermost(), outer);
        EXPECT_NE(outcome.chain().find(c.cause), std::string::npos) << outcome.chain();
        EXPECT_EQ(read_file(dir_ / "client.7z"), "previous");
        EXPECT_TRUE(outcome.events.empty());
    }
}

TEST_F(DownloadScripted, PlainHttpIsNotRequested) {
    // The port is the scripted server's own, so something does listen there and the failure cannot
    // come from a closed port. The scheme is the one thing that differs from the requests that
    // work.
    auto outcome = download("http://127.0.0.1:" + std::to_string(server_->port()) + "/bytes/10", dir_ / "client.7z");
    ASSERT_FALSE(outcome.result);
    EXPECT_TRUE(outcome.result.error().outermost().starts_with("requesting http://")) << outcome.chain();
    EXPECT_FALSE(fs::exists(dir_ / "client.7z"));
}

// A body that must arrive whole: its size, the total the progress should name (none when the
// length is not known) and the counts reported, the last of them being the end's.
struct BodyCase {
    const char* name;
    const char* path;
    std::size_t size;
    std::optional<std::uint64_t> total;
    std::vector<std::uint64_t> reported;
};

TEST_F(DownloadScripted, BodiesOfEveryShapeAreSavedAsSent) {
    // What the sizes are for: 9437185 is one byte more than 9 MiB, so the end comes as an odd
    // count after the steps at 4 and 8 MiB; 5242880 is 5 MiB. A chunked answer that also states a
    // length still counts as unknown, as HTTP lets the chunked coding override Content-Length. The
    // length of a redirect's own body must not be taken for that of the body that follows it.
    const BodyCase cases[] = {
        {"no length", "/nolength/3000000", 3000000, std::nullopt, {3000000}},
        {"no length, several steps", "/nolength/9437185", 9437185, std::nullopt, {4 * MiB, 8 * MiB, 9437185}},
        {"chunked", "/chunked/5242880", 5242880, std::nullopt, {4 * MiB, 5 * MiB}},
        {"chunked, with a length", "/chunkedlength/5242880", 5242880, std::nullopt, {4 * MiB, 5 * MiB}},
        {"a redirect's length, then none", "/hops/1/nolength/1000", 1000, std::nullopt, {1000}},
        {"three redirects", "/hops/2/bytes/1000", 1000, 1000, {1000}},
        {"ten redirects", "/hops/9/bytes/10", 10, 10, {10}},
        {"absolute redirect", "/absolute/bytes/4194304", 4 * MiB, 4 * MiB, {4 * MiB, 4 * MiB}},
        {"zero length", "/bytes/0", 0, 0, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Longer than the bodies of 0 and 10 bytes below: were the file not truncated, the tail of
        // these 100 bytes would remain and the comparison would fail.
        write_file(dir_ / "client.7z", std::string(100, 'x'));
        LogCapture log("launcher::install");
        auto outcome = download(url(c.path), dir_ / "client.7z");
        ASSERT_TRUE(outcome.result) << outcome.chain();
        std::vector<InstallEvent> expected;
        for (auto done : c.reported) expected.push_back(Downloading{done, c.total});
        EXPECT_EQ(outcome.events, expected);
        EXPECT_EQ(read_file(dir_ / "client.7z"), server_body(c.size));
        std::string size = c.total ? std::to_string(*c.total) + " bytes" : "size unknown";
        EXPECT_TRUE(log.contains("downloading " + url(c.path) + " (" + size + ")")) << size;
    }
}

TEST_F(DownloadScripted, HtmlInsteadOfAnArchiveIsStillADownload) {
    // The download does not look at what kind of body it saves. Success here means that the bytes
    // arrived, not that they are an archive; telling that is left to whoever opens the file.
    auto outcome = download(url("/html"), dir_ / "client.7z");
    ASSERT_TRUE(outcome.result) << outcome.chain();
    EXPECT_TRUE(read_file(dir_ / "client.7z").starts_with("<!doctype html>"));
}

TEST_F(DownloadScripted, SendsTheUserAgentAndAcceptsNoCompression) {
    auto outcome = download(url("/headers"), dir_ / "client.7z");
    ASSERT_TRUE(outcome.result) << outcome.chain();
    // The server answers this path with the request's own head, so the saved file shows what was
    // sent.
    std::string head = read_file(dir_ / "client.7z");
    // The line breaks on both sides are part of the search: they make it match the whole header
    // line and not a piece of a longer one.
    EXPECT_NE(head.find("\r\nUser-Agent: quorvel-launcher/0.1.0\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nAccept: */*\r\n"), std::string::npos) << head;
    // With no compression offered, the bytes on the wire are the archive's own, so the counts, the
    // stated length and the offsets for resuming all speak of the same bytes.
    EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("TE:"), std::string::npos) << head;
}

TEST_F(DownloadScripted, ShortBodyWithAStatedLengthIsIncomplete) {
    // Longer than both the stated 3000000 bytes and the 1500000 that come, so a leftover of the
    // old content would show in the comparison at the end.
    write_file(dir_ / "client.7z", std::string(5000000, 'x'));
    auto outcome = download(url("/short/3000000/1500000"), dir_ / "client.7z");
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.chain(), "download incomplete: got 1500000 of 3000000 bytes");
    // 1500000 bytes are less than one step of 4 MiB (4194304), so this is the event of the end: a
    // body that closes in order but too early still reports where it got to. A reset, tested next,
    // reports nothing.
    EXPECT_EQ(outcome.events, progress({1500000}, 3000000));
    EXPECT_EQ(read_file(dir_ / "client.7z"), server_body(1500000));
}

TEST_F(DownloadScripted, ResetMidBodyIsADroppedConnection) {
    auto outcome = download(url("/reset/5000000/2000000"), dir_ / "client.7z");
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().outermost(), "connection dropped mid-download");
    // The second message is the transfer's own reason. Its wording is not fixed here, only that it
    // is passed on.
    EXPECT_GE(outcome.result.error().messages().size(), 2u);
    EXPECT_TRUE(outcome.events.empty()) << "no final event after a drop";
    std::string kept = read_file(dir_ / "client.7z");
    // An upper bound only: a reset may throw away bytes that were sent but not yet read. Whatever
    // was kept must still be an unbroken start of the body, which the next comparison checks.
    EXPECT_LE(kept.size(), 2000000u);
    EXPECT_EQ(kept, server_body(kept.size()));
}

TEST_F(DownloadScripted, StalledBodyHitsTheReadLimit) {
    auto options = trusting_test_ca();
    // Short enough for a test. The limit runs out after 1500000 bytes have come, and its value
    // appears in the message below.
    options.read_timeout = 1s;
    auto outcome = download(url("/stall/5000000/1500000"), dir_ / "client.7z", options);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.chain(), "connection dropped mid-download: no data received for 1 s");
    // The whole first chunk and what had arrived of the second stay.
    EXPECT_EQ(read_file(dir_ / "client.7z"), server_body(1500000));
}

TEST_F(DownloadScripted, TricklingBodyIsADroppedConnectionOnceTooSlow) {
    auto options = trusting_test_ca();
    // With a running clock, progress goes out by time as well as by steps. The tests that compare
    // an exact list of events leave the clock as `trusting_test_ca` sets it.
    options.progress_clock = steady_now;
    options.read_timeout = 60s;  // each drop of data would restart it
    options.low_speed_time = 2s;
    // 50 bytes every 250 ms: 200 bytes a second, under the 1 KiB limit.
    auto outcome = download(url("/drip/100000/50"), dir_ / "client.7z", options);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.chain(), "connection dropped mid-download: the transfer was too slow: under 1.0 KB/s for 2 s");
    // What arrived went to the file and to progress as it came, long before
    // a 4 MiB step.
    std::string kept = read_file(dir_ / "client.7z");
    // At least two of the 50-byte drops. At 200 bytes a second for about 2 s, some 400 bytes are
    // to be expected; the low bound leaves room for a slow machine.
    EXPECT_GE(kept.size(), 100u);
    EXPECT_EQ(kept, server_body(kept.size()));
    ASSERT_GE(outcome.events.size(), 2u);
    std::uint64_t previous = 0;
    for (const auto& event : outcome.events) {
        auto progress = std::get<Downloading>(event);
        // Strictly more each time: a timed event goes out when there is something new to report,
        // not merely because time has passed.
        EXPECT_GT(progress.done, previous);
        EXPECT_EQ(progress.total, 100000u);
        previous = progress.done;
    }
    // Reported bytes are in the file already. The file may hold more, because a drop that came
    // after the last timed event was saved without being reported.
    EXPECT_LE(previous, kept.size());
}

TEST_F(DownloadScripted, SlowButSteadyBodyCompletesWithTimedProgress) {
    auto options = trusting_test_ca();
    options.progress_clock = steady_now;
    // Shorter than the transfer, so the check for slowness does get its chance: 400000 bytes in
    // pieces of 16 KiB are 25 pieces, about 2.5 s. The rate is around 160 KiB/s against a limit of
    // 1 KiB/s, so it must let the body pass.
    options.low_speed_time = 1s;
    // 16 KiB every 100 ms, well above the limit; 400 kB take about two and
    // a half seconds and are much less than one step.
    auto outcome = download(url("/trickle/400000"), dir_ / "client.7z", options);
    ASSERT_TRUE(outcome.result) << outcome.chain();
    EXPECT_EQ(read_file(dir_ / "client.7z"), server_body(400000));
    ASSERT_GE(outcome.events.size(), 3u) << "timed events besides the last";
    EXPECT_EQ(outcome.events.back(), InstallEvent(Downloading{400000, 400000}));
}

TEST_F(DownloadScripted, MissingResponseHeadHitsTheHeadLimit) {
    auto options = trusting_test_ca();
    // The wait for the head has a limit apart from the one between reads of a body. Running into
    // it counts as a failed request, so no file has been made by then.
    options.head_timeout = 1s;
    auto outcome = download(url("/stallhead"), dir_ / "client.7z", options);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.chain(), "requesting " + url("/stallhead") + ": no response within 1 s");
    EXPECT_FALSE(fs::exists(dir_ / "client.7z"));
}

TEST_F(DownloadScripted, CancelEndsAWaitingReadWithinAboutASecond) {
    auto options = trusting_test_ca();
    options.read_timeout = 60s;  // far longer than the test may take
    JobControl control;
    // Presses "cancel" from another thread while the download waits for bytes that will not come:
    // the server stalls after the first 1000. The copy of `control` acts on the same job as the
    // one handed to `download`.
    std::thread presser([control] {
        std::this_thread::sleep_for(500ms);
        control.cancel();
    });
    auto outcome = download(url("/stall/5000000/1000"), dir_ / "client.7z", options, control);
    // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    presser.join();
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.chain(), "cancelled");
    EXPECT_TRUE(outcome.events.empty());
}

TEST_F(DownloadScripted, CancelBetweenReadsStopsTheTransfer) {
    JobControl control;
    auto channel = make_event_channel();
    // "Cancel" pressed as the first progress event (at 4 MiB) goes out.
    ProgressSink sink(std::move(channel.sender), [control] { control.cancel(); });
    const DownloadOptions options = trusting_test_ca();
    ProgressEvents downloading(sink, ProgressPhase::Downloading, options.progress_clock);
    auto result = download_archive(url("/bytes/20000000"), dir_ / "client.7z", control, downloading, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "cancelled");
    auto kept = fs::file_size(dir_ / "client.7z");
    // The cancel came with the event at 4 MiB, whose bytes were saved by then. Fewer than 20000000
    // bytes prove that the transfer stopped between two reads instead of running to its end.
    EXPECT_GE(kept, 4 * MiB);
    EXPECT_LT(kept, 20000000u);
}

TEST_F(DownloadScripted, ProxyComesFromTheListedVariablesOnly) {
    ConnectProxy proxy;
    // An https URL goes through a proxy as a tunnel, so the proxy sees just this line with host
    // and port, not the path that is asked for.
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(server_->port()) + " HTTP/1.1";
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> environment;
        bool through_proxy;
    };
    // NO_PROXY in either spelling wins over a proxy that is set, whether by HTTPS_PROXY or by
    // ALL_PROXY. The http_proxy pair does not count for an https URL. The last case shows that
    // without a variable the connection is direct.
    const Case cases[] = {
        {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.url()}}, true},
        {"https_proxy", {{"https_proxy", proxy.url()}}, true},
        {"ALL_PROXY", {{"ALL_PROXY", proxy.url()}}, true},
        {"all_proxy", {{"all_proxy", proxy.url()}}, true},
        {"NO_PROXY exempts the host", {{"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, false},
        {"no_proxy exempts the host", {{"ALL_PROXY", proxy.url()}, {"no_proxy", "127.0.0.1"}}, false},
        {"http_proxy is not for https", {{"http_proxy", proxy.url()}, {"HTTP_PROXY", proxy.url()}}, false},
        {"none", {}, false},
    };
    // Cleared before each case sets its own, so that proxy settings of the machine that runs the
    // tests cannot decide the outcome.
    const char* all[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY",
                         "no_proxy",    "http_proxy",  "HTTP_PROXY"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScopedEnv>> environment;
        for (const char* name : all) environment.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        for (const auto& [name, value] : c.environment)
            environment.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
        // The proxy lives through all the cases and its list keeps growing, so each case compares
        // with the count it started from.
        auto before = proxy.tunnels().size();
        auto outcome = download(url("/bytes/1000"), dir_ / "client.7z");
        ASSERT_TRUE(outcome.result) << outcome.chain();
        EXPECT_EQ(outcome.events, progress({1000}, 1000));
        EXPECT_EQ(read_file(dir_ / "client.7z"), server_body(1000));
        auto tunnels = proxy.tunnels();
        if (c.through_proxy) {
            // One tunnel more, not several: the whole download goes through a single connection to
            // the proxy.
            ASSERT_EQ(tunnels.size(), before + 1);
            EXPECT_EQ(tunnels.back(), tunnel);
        } else {
            EXPECT_EQ(tunnels.size(), before);
        }
    }
}

// A proxy that will not open the tunnel is named in the failure, with what
// it said, and never with the login its URL carries.
TEST_F(DownloadScripted, AProxyThatRefusesIsNamedWithoutItsLogin) {
    // How the proxy answers the request for a tunnel, and the words the failure must use for it.
    struct Case {
        int status;
        const char* why;
    };
    const Case cases[] = {
        {407, "it asks for a login (407 Proxy Authentication Required)"},
        {403, "it does not let the launcher through (403 Forbidden)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ConnectProxy proxy(c.status);
        const std::string shown = proxy.url();  // http://127.0.0.1:PORT
        const std::string login = "player:s3cret";
        // Puts the login between the scheme and the host. The environment gets this form while the
        // message must show `shown`, the same address without it.
        const std::string with_login = "http://" + login + "@" + shown.substr(std::string("http://").size());
        // HTTPS_PROXY is to be the one setting that counts. The two spellings of http_proxy are
        // not in the list because they do not apply to an https URL.
        ScopedEnv cleared[] = {{"https_proxy", nullptr}, {"ALL_PROXY", nullptr}, {"all_proxy", nullptr},
                               {"NO_PROXY", nullptr},    {"no_proxy", nullptr}};
        ScopedEnv through("HTTPS_PROXY", with_login.c_str());
        auto outcome = download(url("/bytes/1000"), dir_ / "client.7z");
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.chain(), "requesting " + url("/bytes/1000") + ": the proxy " + shown +
                                       " refused the connection: " + c.why);
        // Checked apart from the exact text above, so that it still holds when that wording is
        // changed.
        EXPECT_EQ(outcome.chain().find("s3cret"), std::string::npos);
        // A refusal is final: asking the same proxy again would bring the same answer, so the
        // failure goes out after the first one.
        EXPECT_EQ(proxy.tunnels().size(), 1u) << "the proxy was asked once";
    }
}

TEST_F(DownloadScripted, ArchiveThatCannotBeCreated) {
    // The parent folder does not exist and the download does not make it here. The message gives
    // the system's reason with its number; error 2 is ENOENT.
    fs::path archive = dir_ / "missing-folder" / "client.7z";
    auto outcome = download(url("/bytes/10"), archive);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.chain(), "cannot write " + archive.string() + ": No such file or directory (os error 2)");
}

TEST_F(DownloadScripted, StatedLengthBeyondTheFreeSpaceFailsBeforeTheFirstByte) {
    fs::path small = dir_ / "small";
    SmallDisk disk(small);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    write_file(small / "client.7z", std::string(500000, 'x'));  // an earlier attempt's, truncated first
    // Three things happen in order: the head states 3000000 bytes, the old file is emptied, and
    // the free space is compared with the stated length. The message counts in units of 1024:
    // 3000000 / 1048576 = 2.86, shown as 2.9 MB. No byte of the body is saved, so the file stays
    // at size 0.
    auto outcome = download(url("/bytes/3000000"), small / "client.7z");
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.chain(), "not enough disk space in " + small.string() + ": the client needs 2.9 MB, 1.0 MB free");
    EXPECT_EQ(fs::file_size(small / "client.7z"), 0u);
    EXPECT_TRUE(outcome.events.empty());
}

TEST_F(DownloadScripted, UnknownLengthStopsWhileTheReserveIsStillFree) {
    struct Case {
        const char* name;
        const char* path;
    };
    // Both bodies are 32 MiB (33554432 bytes) of which the client is not told the length
    // beforehand, so the space cannot be compared once at the start and has to be watched while
    // the bytes come in.
    const Case cases[] = {{"no length", "/nolength/33554432"}, {"chunked", "/chunked/33554432"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the disk, so that it is destroyed after it: the folder has to outlast
        // what is mounted inside it.
        TempDir dir;
        fs::path small = dir / "small";
        // 8 MiB more than the reserve: the body (32 MiB) does not fit.
        SmallDisk disk(small, SPACE_RESERVE + 8 * MiB);
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
        auto outcome = download(url(c.path), small / "client.7z");
        ASSERT_FALSE(outcome.result);
        // How the numbers come about: the disk has 64 + 8 MiB. Once 8 MiB are saved, exactly the
        // reserve of 64 MiB is left, and the next piece would bring the file to 9 MiB and cut into
        // it. The message therefore names more than 9.0 MB, while the file holds the 8 MiB that
        // did fit.
        EXPECT_EQ(outcome.chain(),
                  "not enough disk space in " + small.string() + ": the client needs more than 9.0 MB plus 64.0 MB kept free, 64.0 MB free");
        EXPECT_EQ(read_file(small / "client.7z"), server_body(8 * MiB));
        EXPECT_EQ(platform::free_space(small).value(), SPACE_RESERVE);
    }
}

// --- Continuing a download, over the scripted server with ranges -------------------

// A 7-Zip-made archive of about 16 MiB (incompressible files, a packed
// header at its end), published under a name of each case's own so that the
// server counts each case's bytes apart.
class DownloadResume : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ScriptedServer;
        sources_ = new TempDir;
        // Two trees of the same shape with different bytes: seed 1 gives `archive_`, which most
        // tests publish, and seed 2 gives `other_`, which stands for a new version or a foreign
        // file. Packing takes time, so it is done once for the suite.
        for (unsigned seed : {1u, 2u}) {
            fs::path tree = *sources_ / ("tree" + std::to_string(seed));
            write_tree(tree, {{"system/l2.exe", pattern_bytes(6 * MiB, seed)},
                              {"data/maps.pak", pattern_bytes(7 * MiB + 12345, seed + 10)},
                              {"data/sounds.pak", pattern_bytes(3 * MiB, seed + 20)},
                              {"readme.txt", "quorvel"}});
            fs::path archive = *sources_ / ("client" + std::to_string(seed) + ".7z");
            make_7z(tree, archive, "-mx1");
            (seed == 1 ? archive_ : other_) = read_file(archive);
        }
    }
    static void TearDownTestSuite() {
        delete sources_;
        delete server_;
    }

    // Publishes `bytes` as NAME and returns the URL of /file/OPTIONS/NAME.
    static std::string publish(const std::string& options, const std::string& name, const std::string& bytes) {
        // The options are part of the URL and not of the file. One published file can thus be
        // asked for under several URLs with different behaviour, which the mirror tests use to
        // make two servers out of one.
        write_file(server_->www() / name, bytes);
        return server_->url("/file/" + options + "/" + name);
    }
    static DownloadOptions quick_retries(std::size_t tries) {
        auto options = trusting_test_ca();
        // The number of waits is the number of further tries: with 0 the first failure that could
        // pass is final, with 5 there are up to five more tries without progress. 10 ms instead of
        // the usual waits keep the tests short.
        options.retry_waits.assign(tries, std::chrono::milliseconds(10));
        return options;
    }

    static ScriptedServer* server_;
    static TempDir* sources_;
    static std::string archive_;
    static std::string other_;
    TempDir dir_;
};
ScriptedServer* DownloadResume::server_ = nullptr;
TempDir* DownloadResume::sources_ = nullptr;
std::string DownloadResume::archive_;
std::string DownloadResume::other_;

// The Reconnect events of a run, in order; without their waits unless asked.
std::vector<Reconnect> reconnects(const std::vector<InstallEvent>& events, bool with_waits = false) {
    std::vector<Reconnect> seen;
    for (const auto& event : events) {
        const auto* d = std::get_if<Downloading>(&event);
        // Plain progress carries no `reconnect`; only the events that announce another try do.
        if (!d || !d->reconnect) continue;
        seen.push_back(*d->reconnect);
        // Emptied so that the rest compares equal to a short form such as `{1, 5}`, try 1 of 5,
        // whose wait is unset.
        if (!with_waits) seen.back().wait = {};
    }
    return seen;
}

TEST_F(DownloadResume, AfterAFailedAttemptTheNextContinuesOnlyWhereThatIsSafe) {
    const std::uint64_t size = archive_.size();
    ASSERT_GT(size, 15 * MiB);
    // One server and what may happen between the two attempts. Resuming takes both ranges and a
    // validator that names one version, either a strong ETag or a date; the last three cases each
    // lack one of these.
    struct Case {
        const char* name;
        const char* options;
        bool resumes;          // the second attempt continues the file
        bool changes = false;  // the archive is replaced between the attempts
        bool garbage = false;  // bytes past the recorded length are appended in between
    };
    const Case cases[] = {
        {"strong ETag", "ranges,etag,drop=6000000", true},
        {"Last-Modified", "ranges,lastmod,drop=6000000", true},
        {"a garbage tail past the record", "ranges,etag,drop=6000000", true, false, true},
        {"the archive changed", "ranges,etag,drop=6000000", false, true},
        {"the archive changed, by date", "ranges,lastmod,drop=6000000", false, true},
        {"no ranges", "etag,lastmod,drop=6000000", false},
        {"no validator", "ranges,drop=6000000", false},
        {"a weak ETag only", "ranges,weaketag,drop=6000000", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "retry" + std::to_string(++n) + ".7z";
        const std::string url = publish(c.options, name, archive_);
        const fs::path file = dir_ / name;
        // The record lies beside the archive under the same name with ".resume" added; it says up
        // to which byte the file can be relied on.
        const fs::path record = file.string() + ".resume";

        // Cancelled or out of tries, the job failed: what arrived stays.
        auto first = download(url, file, quick_retries(0));
        ASSERT_FALSE(first.result);
        EXPECT_EQ(first.result.error().outermost(), "connection dropped mid-download");
        const std::uint64_t kept = fs::file_size(file);
        EXPECT_LE(kept, 6000000u);
        EXPECT_EQ(read_file(file), archive_.substr(0, kept));
        // The cases where the archive changes have a record as well, since their server does name
        // a version; it is the second attempt that finds the record out of date.
        ASSERT_EQ(fs::exists(record), c.resumes || c.changes) << "a record only where the server offers a version";

        std::string expected = archive_;
        if (c.changes) {
            expected = other_;
            write_file(server_->www() / name, other_);
            // An HTTP date counts whole seconds, so a file replaced within the same second could
            // keep its Last-Modified. An hour ahead, it cannot.
            fs::last_write_time(server_->www() / name, fs::file_time_type::clock::now() + std::chrono::hours(1));
        }
        if (c.garbage) {
            // The file is now 3 MiB longer than its record says. Going by the file's size would
            // resume behind the garbage and leave it in the middle of the archive; the record's
            // length has to decide.
            std::ofstream(file, std::ios::binary | std::ios::app) << std::string(3 * MiB, '\x5a');
        }
        // Read before the second attempt, which writes the record anew.
        const std::uint64_t recorded = fs::exists(record) ? read_resume_record(record).value()->length : 0;

        LogCapture log("launcher::install");
        auto second = download(url, file, quick_retries(0));
        ASSERT_TRUE(second.result) << second.chain();
        EXPECT_EQ(read_file(file), expected) << "byte-exact";
        ASSERT_FALSE(second.events.empty());
        const std::uint64_t total = expected.size();
        EXPECT_EQ(second.events.back(), InstallEvent(Downloading{total, total}));
        std::uint64_t sent = server_->bytes_sent(name);
        const auto responses = server_->responses(name);
        ASSERT_FALSE(responses.empty());
        if (c.resumes) {
            ASSERT_GT(recorded, 0u);
            EXPECT_EQ(recorded, kept) << "after a drop, the record vouches for all that arrived";
            EXPECT_TRUE(log.contains("info resuming at " + std::to_string(recorded) + " of " + std::to_string(size)));
            // The bar starts where the file was.
            EXPECT_EQ(second.events.front(), InstallEvent(Downloading{recorded, size}));
            EXPECT_EQ(responses.back().status, 206);
            // Open at its end: the request names the first missing byte and takes everything from
            // there on.
            EXPECT_EQ(responses.back().range, "bytes=" + std::to_string(recorded) + "-");
            // Not just `size`, because the server counts what it sent: bytes under way when the
            // first connection dropped never reached the file and are sent a second time.
            EXPECT_LE(sent, size + 8 * MiB) << "bytes sent in all";
        } else {
            EXPECT_FALSE(log.contains("resuming at"));
            if (c.changes) EXPECT_TRUE(log.contains("changed since the earlier download")) << c.name;
            // The whole archive, from byte 0: a 206 of all of it where the
            // server serves versioned ranges, else a 200.
            EXPECT_EQ(responses.back().status, c.changes ? 206 : 200);
            EXPECT_EQ(responses.back().body_bytes, total);
            EXPECT_EQ(fs::exists(record), c.changes) << "a changed archive is recorded anew";
        }
        RecordProperty(std::string("sent_") + std::to_string(n), std::to_string(sent));
        std::printf("[ measure ] %s: %llu bytes sent for a %llu-byte archive (%+.2f MiB)\n", c.name,
                    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(total),
                    (static_cast<double>(sent) - static_cast<double>(total)) / MiB);
    }
}

TEST_F(DownloadResume, WithinOneJobDropsAndBusyAnswersAreTriedAgainFromWhereTheFileGotTo) {
    const std::uint64_t size = archive_.size();
    // `reconnects` holds the tries as pairs of number and limit, without their waits. `allowance`
    // is how many bytes beyond the archive's size the server may send: those under way at a drop
    // are lost, which the cases reckon at 8 MiB a drop.
    struct Case {
        const char* name;
        const char* options;
        std::vector<Reconnect> reconnects;
        std::uint64_t allowance;
    };
    // The last case shows the count starting again: four busy answers use up tries 1 to 4 of 5,
    // then the body brings data up to byte 9000000. The drop there is try 1 again; without the new
    // start it would be the fifth and last.
    const Case cases[] = {
        // Each try that brings data starts the count again.
        {"three drops", "ranges,etag,drop=3000000+7000000+11000000", {{1, 5}, {1, 5}, {1, 5}}, 24 * MiB},
        {"503 twice, then the body", "ranges,lastmod,busy=2", {{1, 5}, {2, 5}}, 2 * MiB},
        {"503 four times, then a drop", "ranges,etag,drop=9000000,busy=4", {{1, 5}, {2, 5}, {3, 5}, {4, 5}, {1, 5}},
         8 * MiB},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "job" + std::to_string(++n) + ".7z";
        const std::string url = publish(c.options, name, archive_);
        LogCapture log("launcher::install");
        auto outcome = download(url, dir_ / name, quick_retries(5));
        ASSERT_TRUE(outcome.result) << outcome.chain();
        EXPECT_EQ(read_file(dir_ / name), archive_);
        EXPECT_EQ(reconnects(outcome.events), c.reconnects);
        EXPECT_EQ(outcome.events.back(), InstallEvent(Downloading{size, size}));
        // Counts never go back, also across the tries.
        std::uint64_t previous = 0;
        for (const auto& event : outcome.events) {
            auto done = std::get<Downloading>(event).done;
            // A try that starts over, or an event for a wait that carries no count, would show up
            // here as a step back.
            EXPECT_GE(done, previous);
            previous = done;
        }
        EXPECT_TRUE(log.contains("try 1 of 5"));
        const std::uint64_t sent = server_->bytes_sent(name);
        EXPECT_LE(sent, size + c.allowance);
        std::printf("[ measure ] %s in one job: %llu bytes sent for a %llu-byte archive (%+.2f MiB)\n", c.name,
                    static_cast<unsigned long long>(sent), static_cast<unsigned long long>(size),
                    (static_cast<double>(sent) - static_cast<double>(size)) / MiB);
    }
}

TEST_F(DownloadResume, AfterTheLastTryTheFailureIsTodaysAndOthersFailAtOnce) {
    struct Case {
        const char* name;
        const char* options;
        std::size_t tries;
        std::size_t reconnects;
        std::string message;  // "{}" is the URL
    };
    // Nine busy answers outlast the first request and its three further tries, so the last
    // answer's status is the failure. In the second case five tries are allowed but none is made:
    // without ranges the file cannot be continued, and the drop fails at once.
    const Case cases[] = {
        {"busy for longer than the tries", "ranges,etag,busy=9", 3, 3,
         "bad status from {}: HTTP status 503 Service Unavailable"},
        {"a drop without ranges", "etag,drop=5000000", 5, 0, "connection dropped mid-download"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "fail" + std::to_string(++n) + ".7z";
        const std::string url = publish(c.options, name, archive_);
        auto outcome = download(url, dir_ / name, quick_retries(c.tries));
        ASSERT_FALSE(outcome.result);
        std::string message = c.message;
        // Only the first message has a place for the URL; the other is used as it stands.
        if (auto at = message.find("{}"); at != std::string::npos) message.replace(at, 2, url);
        EXPECT_TRUE(outcome.chain().starts_with(message)) << outcome.chain();
        EXPECT_EQ(reconnects(outcome.events).size(), c.reconnects);
    }
}

TEST_F(DownloadResume, ACompleteArchiveIsNotAskedForAgainAndATailPastItsEndIsCut) {
    const std::string name = "complete.7z";
    const std::string url = publish("ranges,etag", name, archive_);
    const fs::path file = dir_ / name;
    auto whole = download(url, file);
    ASSERT_TRUE(whole.result) << whole.chain();
    // The record outlives a finished download, with the archive's full size as its length. That is
    // how the next run knows that nothing is missing.
    EXPECT_EQ(read_resume_record(file.string() + ".resume").value().value().length, archive_.size());
    std::ofstream(file, std::ios::binary | std::ios::app) << "junk";
    auto again = download(url, file);
    ASSERT_TRUE(again.result) << again.chain();
    // A single event at the full count: no step is reported, as no byte of the body is fetched.
    EXPECT_EQ(again.events, progress({archive_.size()}, archive_.size()));
    EXPECT_EQ(read_file(file), archive_);
    EXPECT_EQ(server_->responses(name).back().range, "bytes=0-31") << "only the first bytes, to see the version";
}

// Another archive's bytes beside a record of this one (a file copied in, a
// record another program wrote): the server's first bytes show it, and the
// archive is downloaded anew rather than the other kept under its name.
TEST_F(DownloadResume, AnotherArchivesBytesBesideTheRecordAreNotKept) {
    // A condition of the test: the foreign bytes are found out by the first 32, so the two
    // archives have to differ there.
    ASSERT_NE(archive_.substr(0, 32), other_.substr(0, 32));
    struct Case {
        const char* name;
        const char* options;  // a drop makes the record partial
        bool whole;           // the record claims the whole archive
    };
    for (const Case c : {Case{"whole", "ranges,etag", true}, Case{"partial", "ranges,etag,drop=6000000", false}}) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("swapped-") + c.name + ".7z";
        const std::string url = publish(c.options, name, archive_);
        const fs::path file = dir_ / name;
        auto first = download(url, file, quick_retries(0));
        // Without a drop the first run succeeds and its record covers everything; with one it
        // fails and leaves a partial record. Both kinds have to be checked against the server's
        // first bytes.
        ASSERT_EQ(bool(first.result), c.whole) << first.chain();
        const std::uint64_t kept = fs::file_size(file);
        ASSERT_EQ(read_resume_record(file.string() + ".resume").value().value().length, kept);
        // The other archive's bytes, as many as the record names.
        std::string swapped = other_;
        // Cut or filled up to exactly the length the record names. The sizes then agree, and
        // nothing but the content can give the swap away.
        swapped.resize(kept, '\0');
        write_file(file, swapped);

        LogCapture log("launcher::install");
        auto second = download(url, file, quick_retries(0));
        ASSERT_TRUE(second.result) << second.chain();
        EXPECT_EQ(read_file(file), archive_) << "byte-exact";
        EXPECT_TRUE(log.contains("not resuming: the first bytes of " + file.string() + " are not those of the archive"));
        EXPECT_FALSE(log.contains("resuming at"));
    }
}

TEST_F(DownloadResume, ARangeThatDoesNotFitIsAClearErrorAndTheNextAttemptStartsAfresh) {
    // The server answers a range from byte N with bytes from 0.
    const std::string name = "unfit.7z";
    const std::string url = publish("ranges,etag,drop=5000000,wrongrange", name, archive_);
    const fs::path file = dir_ / name;
    // This attempt starts at byte 0, where the server's answers fit; it is here for the record
    // that its drop leaves.
    ASSERT_FALSE(download(url, file, quick_retries(0)).result);
    const std::uint64_t recorded = read_resume_record(file.string() + ".resume").value().value().length;
    ASSERT_GT(recorded, 0u);
    auto unfit = download(url, file, quick_retries(5));
    ASSERT_FALSE(unfit.result);
    // The text quotes the range the server claims to send and the one that was asked for. Had the
    // answer been taken as it came, the archive's start would have been written in at the recorded
    // offset.
    EXPECT_EQ(unfit.chain(), "the server sent \"bytes 0-" + std::to_string(archive_.size() - 1) + "/" +
                                 std::to_string(archive_.size()) + "\" when bytes " + std::to_string(recorded) +
                                 "- of " + std::to_string(archive_.size()) + " were asked for");
    EXPECT_TRUE(reconnects(unfit.events).empty()) << "not a failure that passes";
    // The record goes with the failure. The next attempt would otherwise ask for the same range
    // and fail the same way; without it, it starts at byte 0, where the server's answer fits.
    EXPECT_FALSE(fs::exists(file.string() + ".resume"));
    auto fresh = download(url, file);
    ASSERT_TRUE(fresh.result) << fresh.chain();
    EXPECT_EQ(read_file(file), archive_);
}

// The unpack may ask for some ranges first (header_read): they come first, the
// rest follows in order, each range at its place in the file, and a drop in
// any of them leaves a record of every range that is whole or begun, so that
// the next attempt fetches only what is missing.
TEST_F(DownloadResume, RangesAskedForFirstComeFirstAndADropKeepsEveryRangeThatArrived) {
    const std::uint64_t size = archive_.size();
    // The end is the first byte after the range: bytes 8388608 to 10485759.
    const HeldRange early{8 * MiB, 10 * MiB};
    // Asks for the early range first and keeps what the file held each time.
    struct AskingFirst final : DownloadObserver {
        explicit AskingFirst(HeldRange range) : early(range) {}
        // Called once in each attempt, before the body is asked for. `held` is what the file
        // already has, and the returned ranges are the ones to fetch ahead of the rest.
        std::vector<HeldRange> header_read(const sevenz::Header&, const ResumeRecord& held) override {
            heard.push_back(held);
            return {early};
        }
        const HeldRange early;
        std::vector<ResumeRecord> heard;
    };
    // No further tries, so that an attempt ends at its drop and leaves the record for inspection.
    // The tests here that expect the header to be read also set `unpack_into`.
    auto asking_first = [&](AskingFirst& observer) {
        auto options = quick_retries(0);
        options.unpack_into = dir_ / "game";
        options.observer = &observer;
        return options;
    };
    auto range = [](std::uint64_t first, std::uint64_t end) {
        // `end` is the first byte after the range while HTTP names the last byte in it, hence the
        // minus one: 8 MiB to 10 MiB becomes "bytes=8388608-10485759". An `end` of 0 leaves the
        // range open.
        return "bytes=" + std::to_string(first) + "-" + (end == 0 ? std::string() : std::to_string(end - 1));
    };
    auto body_ranges = [&](const std::string& name) {
        std::vector<std::string> seen;
        for (const auto& response : server_->responses(name)) {
            // The probe and the header's reads stay below a mebibyte each.
            if (response.status == 206 && response.body_bytes > MiB) seen.push_back(response.range);
        }
        return seen;
    };
    struct Case {
        const char* name;
        std::uint64_t drop;           // the first attempt drops before this byte
        std::uint64_t record_length;  // what its record then holds from byte 0 (about)
    };
    // 9000000 lies between 8388608 and 10485760, so the first case drops while the early range
    // comes in and holds nothing from byte 0 yet. 3000000 lies before it: the early range is whole
    // by then, and the drop hits the part that starts at byte 0.
    const Case cases[] = {
        {"a drop in the range asked for first", 9000000, 0},
        {"a drop in the rest, after it", 3000000, 3000000},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "first" + std::to_string(++n) + ".7z";
        const std::string url = publish("ranges,etag,drop=" + std::to_string(c.drop), name, archive_);
        const fs::path file = dir_ / name;
        AskingFirst observer(early);
        const std::vector<ResumeRecord>& heard = observer.heard;
        auto first = download(url, file, asking_first(observer));
        ASSERT_FALSE(first.result);
        ASSERT_EQ(heard.size(), 1u);
        // The URL and the validator are taken from the record itself, as they are not the point.
        // What is checked is the size, a length of 0 and that no other range is held.
        EXPECT_EQ(heard[0], (ResumeRecord{heard[0].url, size, heard[0].validator, 0})) << "a fresh start holds nothing";
        const ResumeRecord kept = read_resume_record(resume_record_path(file)).value().value();
        // Together the two bounds put the length at most 1 MiB short of the drop, the room left
        // for bytes that were sent but did not arrive. With an expected length of 0 it must be
        // exactly 0.
        EXPECT_LE(kept.length, c.record_length);
        EXPECT_GT(kept.length + MiB, c.record_length);
        ASSERT_EQ(kept.also.size(), 1u);
        EXPECT_EQ(kept.also[0].begin, early.begin);
        if (c.drop >= early.begin && c.drop < early.end) {
            EXPECT_LE(kept.also[0].end, c.drop);
        } else {
            EXPECT_EQ(kept.also[0].end, early.end) << "the range asked for first is whole";
        }
        // What the record names is the archive's, at its place.
        const std::string held = read_file(file);
        ASSERT_GE(held.size(), kept.also[0].end);
        EXPECT_EQ(held.substr(0, kept.length), archive_.substr(0, kept.length));
        EXPECT_EQ(held.substr(early.begin, kept.also[0].end - early.begin),
                  archive_.substr(early.begin, kept.also[0].end - early.begin));
        // Checked for the second case alone: in the first one the cut answer brought at most
        // 9000000 - 8388608 = 611392 bytes, which is less than the mebibyte `body_ranges` asks
        // for.
        if (c.drop < early.begin) {
            EXPECT_EQ(body_ranges(name), (std::vector<std::string>{range(early.begin, early.end), range(0, early.begin)}));
        }

        // The server's counts run on over both attempts, so the second one is measured from here.
        const std::uint64_t sent_before = server_->bytes_sent(name);
        const std::size_t responses_before = server_->responses(name).size();
        auto second = download(url, file, asking_first(observer));
        ASSERT_TRUE(second.result) << second.chain();
        EXPECT_EQ(read_file(file), archive_) << "byte-exact";
        ASSERT_EQ(heard.size(), 2u);
        EXPECT_EQ(heard[1], kept) << "the unpack hears what the file holds";
        // The bar starts at the sum of what is held, the part from byte 0 and the early range
        // together, not at the length of the first part alone.
        EXPECT_EQ(second.events.front(), InstallEvent(Downloading{held_bytes(kept), size}));
        EXPECT_EQ(second.events.back(), InstallEvent(Downloading{size, size}));
        std::uint64_t previous = 0;
        for (const auto& event : second.events) {
            const auto done = std::get<Downloading>(event).done;
            EXPECT_GE(done, previous);
            previous = done;
        }
        // Only the missing ranges, the early one's rest first.
        std::vector<std::string> expected;
        // After a drop at 9000000 three requests are due: the rest of the early range, bytes 0 to
        // 8 MiB, and from 10 MiB to the end. After one at 3000000 there are two: from about there
        // to 8 MiB, and from 10 MiB on.
        if (kept.also[0].end < early.end) expected.push_back(range(kept.also[0].end, early.end));
        expected.push_back(range(kept.length, early.begin));
        expected.push_back(range(early.end, 0));
        auto asked = server_->responses(name);
        std::vector<std::string> asked_now;
        for (std::size_t i = responses_before; i < asked.size(); ++i) {
            if (asked[i].status == 206 && asked[i].body_bytes > MiB) asked_now.push_back(asked[i].range);
        }
        EXPECT_EQ(asked_now, expected);
        const std::uint64_t sent = server_->bytes_sent(name) - sent_before;
        EXPECT_LE(sent, size - held_bytes(kept) + MiB) << "each byte about once";
        // No half-written copy of the record stays behind beside the finished archive.
        EXPECT_FALSE(fs::exists(resume_record_path(file).string() + ".new"));
    }
}

TEST_F(DownloadResume, ACancelEndsTheWaitBeforeTheNextTryAtOnce) {
    const std::string url = publish("ranges,etag,drop=3000000", "patient.7z", archive_);
    auto options = trusting_test_ca();
    options.retry_waits = {std::chrono::hours(1)};  // far longer than the test may take
    JobControl control;
    // The reconnect event goes out just before the wait begins.
    auto channel = make_event_channel();
    std::promise<void> reconnecting;
    // A promise can be fulfilled once; a second `set_value` would throw. The flag needs no lock
    // because the callback runs on the download's thread alone.
    bool told = false;  // the download's thread's own
    ProgressSink sink(std::move(channel.sender), [&] {
        InstallEvent event;
        // Empties the channel at each call, so that the reconnect event is found even behind
        // several plain progress events.
        while (channel.receiver.try_receive(event) == EventReceiver::Status::Received) {
            const auto* downloading = std::get_if<Downloading>(&event);
            if (downloading && downloading->reconnect && !told) {
                told = true;
                reconnecting.set_value();
            }
        }
    });
    auto download = std::async(std::launch::async, [&] {
        ProgressEvents downloading(sink, ProgressPhase::Downloading, options.progress_clock);
        auto result = download_archive(url, dir_ / "patient.7z", control, downloading, options);
        // The time is taken on the download's thread as it returns, so a late wake-up of the
        // test's thread does not count against the two seconds.
        return std::pair(std::move(result), std::chrono::steady_clock::now());
    });
    if (reconnecting.get_future().wait_for(60s) != std::future_status::ready) {
        // Has to come before FAIL leaves the test: the future of `std::async` waits for its thread
        // when it is destroyed, and that could last the whole hour.
        control.cancel();
        FAIL() << "the download never waited to try again";
    }
    // No bytes come while it waits.
    std::this_thread::sleep_for(200ms);
    const std::size_t requests = server_->responses("patient.7z").size();
    const auto cancelled_at = std::chrono::steady_clock::now();
    control.cancel();
    ASSERT_EQ(download.wait_until(cancelled_at + 2s), std::future_status::ready);
    auto [result, returned_at] = download.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "cancelled");
    EXPECT_TRUE(result.error().is(ErrorKind::Cancelled));
    EXPECT_LT(returned_at - cancelled_at, 2s);
    // The next try was never made.
    EXPECT_EQ(server_->responses("patient.7z").size(), requests);
}

// Paused twice mid-body, the download closes its connection each time and,
// resumed, asks for the rest from exactly where the file got to: no byte is
// asked for twice, and the file is whole.
TEST_F(DownloadResume, PauseClosesTheConnectionAndResumeAsksForTheRestOnly) {
    const std::string name = "paused.7z";
    // At 8000000 bytes a second the archive takes about two seconds, time enough to pause at 3 and
    // at 9 MiB before it is complete.
    const std::string url = publish("ranges,etag,rate=8000000", name, archive_);
    const fs::path file = dir_ / name;
    JobControl control;
    LogCapture log("launcher::install");
    auto download_run = std::async(std::launch::async, [&] { return download(url, file, trusting_test_ca(), control); });
    auto on_disk = [&] {
        // The file may not exist yet when this is first asked. With the error code the call does
        // not throw, and a missing file counts as 0 bytes.
        std::error_code ec;
        auto bytes = fs::file_size(file, ec);
        return ec ? 0 : bytes;
    };
    std::vector<std::uint64_t> paused_at;
    for (std::uint64_t when : {3 * MiB, 9 * MiB}) {
        for (int i = 0; i < 6000 && on_disk() < when; ++i) std::this_thread::sleep_for(5ms);
        control.pause_job();
        // A pause takes effect when the download gets to it, not at the call. Until it says that
        // it holds still, the size of the file may go on changing.
        ASSERT_TRUE(control.wait_until_holding(30s)) << "the download holds still";
        const std::uint64_t held = on_disk();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(on_disk(), held) << "nothing arrives while paused";
        // The probe, the body and one request after each earlier pause: the
        // paused one has ended, and none is made while paused.
        EXPECT_EQ(server_->responses(name).size(), 2 + paused_at.size()) << "no request while paused";
        paused_at.push_back(held);
        control.resume();
    }
    auto outcome = download_run.get();
    ASSERT_TRUE(outcome.result) << outcome.chain();
    EXPECT_EQ(read_file(file), archive_) << "byte-exact";
    EXPECT_TRUE(reconnects(outcome.events).empty()) << "a pause is no lost connection";

    // probe, the body from 0, then one request after each pause, each from
    // where the file stood.
    const auto responses = server_->responses(name);
    ASSERT_EQ(responses.size(), 4u);
    for (std::size_t i = 0; i < paused_at.size(); ++i) {
        // Responses 0 and 1 are the probe and the body from byte 0, so the request after pause `i`
        // is number 2 + i, and it has to start at the very size the file had while paused.
        EXPECT_EQ(responses[2 + i].range, "bytes=" + std::to_string(paused_at[i]) + "-");
        EXPECT_TRUE(log.contains("info paused at byte " + std::to_string(paused_at[i])));
    }
    // What the server had sent past the point the file got to when the
    // connection closed: bytes in flight, sent again after the resume.
    std::uint64_t in_flight = 0;
    for (std::size_t i = 1; i + 1 < responses.size(); ++i) {
        // Skips "bytes=" and reads the number up to the dash. For response 1 the start is 0: if
        // the server sent 3500000 bytes and the file stood at 3200000, then 300000 were under way.
        const std::uint64_t begin = std::stoull(responses[i].range.substr(6));
        in_flight += begin + responses[i].body_bytes - paused_at[i - 1];
    }
    std::printf("[ measure ] paused twice: 0 bytes asked for twice; %llu bytes in flight at the pauses sent again\n",
                static_cast<unsigned long long>(in_flight));
}

// A limit holds the download to it: at 4 MiB/s a 16 MiB archive takes at
// least its size over the limit (less the burst one lull allows), and a
// limit lifted while it runs lets the rest go at once.
TEST_F(DownloadResume, ASpeedLimitHoldsTheTransferAndMayChangeWhileItRuns) {
    const std::string name = "limited.7z";
    const std::string url = publish("ranges,etag", name, archive_);
    const std::uint64_t limit = 4 * MiB;
    auto options = trusting_test_ca();
    // Held by shared pointer, so the test keeps a hand on the limit that the running download
    // obeys.
    options.rate_limit = std::make_shared<RateLimit>(limit);
    const auto started = std::chrono::steady_clock::now();
    auto limited = download(url, dir_ / name, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(limited.result) << limited.chain();
    EXPECT_EQ(read_file(dir_ / name), archive_);
    // A lower bound only, which no load on the machine can break.
    const double least = static_cast<double>(archive_.size()) / static_cast<double>(limit) - 0.5;
    EXPECT_GE(seconds, least);
    std::printf("[ measure ] %.2f MiB at a limit of 4 MiB/s: %.2f s, %.3f MiB/s\n",
                static_cast<double>(archive_.size()) / MiB, seconds, static_cast<double>(archive_.size()) / MiB / seconds);

    // At 512 KiB/s the archive would take half a minute; lifted once 1 MiB
    // is in, it is done long before.
    fs::remove(dir_ / name);
    // File and record go together: the download is to start at byte 0 again, with nothing left
    // that speaks of the finished one.
    forget_download_record(dir_ / name);
    options.rate_limit->set(512 * 1024);
    JobControl control;
    auto run = std::async(std::launch::async, [&] { return download(url, dir_ / name, options, control); });
    for (int i = 0; i < 6000; ++i) {
        std::error_code ec;
        // The check of `ec` is needed: on an error `file_size` returns the largest value its type
        // holds, which would pass for more than 1 MiB while the file does not exist yet.
        if (fs::file_size(dir_ / name, ec) >= MiB && !ec) break;
        std::this_thread::sleep_for(5ms);
    }
    // 0 means no limit.
    options.rate_limit->set(0);
    // 20 s tell the two outcomes apart: at 512 KiB/s the 15 MiB still missing would take 30 s, so
    // the download can be ready in time only if the lifted limit reached it while it ran.
    if (run.wait_for(20s) != std::future_status::ready) {
        control.cancel();
        FAIL() << "the lifted limit still held the download";
    }
    auto lifted = run.get();
    ASSERT_TRUE(lifted.result) << lifted.chain();
    EXPECT_EQ(read_file(dir_ / name), archive_);
}

// A download that keeps trying does so past the last of its waits, each
// wait shown with its length and no end to the tries; "Retry now" ends a
// wait at once.
TEST_F(DownloadResume, KeepingOnTryingOutlastsTheWaitsAndRetryNowEndsAWait) {
    // Each busy answer asks for a wait of 1 s.
    const std::string url = publish("ranges,etag,busy=3", "keeps.7z", archive_);
    auto options = quick_retries(2);
    options.keep_trying = true;
    auto outcome = download(url, dir_ / "keeps.7z", options);
    ASSERT_TRUE(outcome.result) << outcome.chain();
    EXPECT_EQ(read_file(dir_ / "keeps.7z"), archive_);
    // With the waits kept this time, since their length is part of what is checked.
    const auto seen = reconnects(outcome.events, true);
    ASSERT_EQ(seen.size(), 3u) << "three busy answers to the body, more than the two waits";
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].attempts, 0u) << "no end to the tries";
        // Gives 1, 2, 2: the number stops at the last of the two waits and stays there while the
        // tries go on.
        EXPECT_EQ(seen[i].attempt, std::min<unsigned>(static_cast<unsigned>(i) + 1, 2u));
        // The server's own wish counts here and not the 10 ms of the options.
        EXPECT_EQ(seen[i].wait, std::chrono::seconds(1));
    }

    const std::string later = publish("ranges,etag,drop=3000000", "nudged.7z", archive_);
    auto patient = trusting_test_ca();
    patient.retry_waits = {std::chrono::hours(1)};
    patient.keep_trying = true;
    JobControl control;
    auto channel = make_event_channel();
    // Counted on the download's thread and read on the test's, hence atomic.
    std::atomic<int> waits{0};
    ProgressSink sink(std::move(channel.sender), [&] {
        InstallEvent event;
        while (channel.receiver.try_receive(event) == EventReceiver::Status::Received) {
            const auto* downloading = std::get_if<Downloading>(&event);
            if (downloading && downloading->reconnect) ++waits;
        }
    });
    auto run = std::async(std::launch::async, [&] {
        ProgressEvents downloading(sink, ProgressPhase::Downloading, patient.progress_clock);
        return download_archive(later, dir_ / "nudged.7z", control, downloading, patient);
    });
    for (int i = 0; i < 6000 && waits.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(waits.load(), 1) << "the download never waited";
    // Ends the wait of an hour, and the next try follows at once. Unlike a cancel it leaves the
    // job running, so the download has to finish with the whole archive.
    control.retry_now();
    if (run.wait_for(30s) != std::future_status::ready) {
        control.cancel();
        FAIL() << "Retry now did not end the hour's wait";
    }
    auto result = run.get();
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(read_file(dir_ / "nudged.7z"), archive_);
}

// The first server stalls at 40 %: within a few seconds the download
// carries on from the mirror, where the file got to, and the file is exact.
// Two paths of the scripted server stand for two servers: one names the
// archive by an ETag, the other by its date.
TEST_F(DownloadResume, AStalledServerHandsOverToTheMirror) {
    const std::string name = "mirrored.7z";
    const std::uint64_t size = archive_.size();
    const std::uint64_t stall = size * 2 / 5;
    const std::string first = publish("ranges,etag,hold=" + std::to_string(stall), name, archive_);
    // The same file under other options: this path does not stall. As both share one name, the
    // responses and byte counts below cover the two servers together.
    const std::string mirror = server_->url("/file/ranges,lastmod/" + name);
    auto options = quick_retries(5);
    options.mirrors = {mirror};
    LogCapture log("launcher::install");
    const auto started = std::chrono::steady_clock::now();
    auto outcome = download(first, dir_ / name, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Lets go of the answer the server still holds back. It stands before the first ASSERT so that
    // a failing test does not leave that answer held.
    server_->release(name);
    ASSERT_TRUE(outcome.result) << outcome.chain();
    // The two servers name the version in different ways, so no validator can be carried over from
    // one to the other. The bytes must fit together all the same.
    EXPECT_EQ(read_file(dir_ / name), archive_) << "byte-exact";
    EXPECT_TRUE(log.contains("info carrying on from the mirror " + mirror));
    const auto responses = server_->responses(name);
    ASSERT_FALSE(responses.empty());
    EXPECT_EQ(responses.back().range.substr(0, 6), "bytes=");
    const std::uint64_t sent = server_->bytes_sent(name);
    EXPECT_LE(sent, size + MiB) << "at most 1 MiB sent twice";
    std::printf("[ measure ] stalled at %llu of %llu bytes: done from the mirror after %.2f s in all, %llu bytes "
                "sent in all (%+.3f MiB), %zu requests\n",
                static_cast<unsigned long long>(stall), static_cast<unsigned long long>(size), seconds,
                static_cast<unsigned long long>(sent), (static_cast<double>(sent) - static_cast<double>(size)) / MiB,
                responses.size());
}

// A mirror that serves another archive under the same name is found out by
// its probe, before any byte of it is kept: another size, or the same size
// with another start header. The download carries on from the first server.
TEST_F(DownloadResume, AMirrorWithAnotherArchiveIsRefusedBeforeItsBytesAreKept) {
    std::string same_size = archive_;
    // Changes 20 bytes, 12 to 31: XOR with a value other than 0 leaves none of them as it was. The
    // size stays the same, so the first 32 bytes alone can tell the two archives apart.
    for (std::size_t i = 12; i < 32; ++i) same_size[i] = static_cast<char>(same_size[i] ^ 0x5a);
    struct Case {
        const char* name;
        std::string served;
    };
    // The same start header and a tail more, and the same size with the
    // start header of another archive.
    const Case cases[] = {{"another size", archive_ + std::string(1000, 'x')},
                          {"another start header", same_size}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "refused" + std::to_string(++n) + ".7z";
        // The drop at byte 6000000 is what makes the download turn to the mirror; after refusing
        // it, it has to go on with this server.
        const std::string first = publish("ranges,etag,drop=6000000", name, archive_);
        const std::string other_name = "impostor" + std::to_string(n) + ".7z";
        const std::string mirror = publish("ranges,etag", other_name, c.served);
        auto options = quick_retries(5);
        options.mirrors = {mirror};
        LogCapture log("launcher::install");
        auto outcome = download(first, dir_ / name, options);
        ASSERT_TRUE(outcome.result) << outcome.chain();
        EXPECT_EQ(read_file(dir_ / name), archive_);
        EXPECT_TRUE(log.contains("warning the mirror " + mirror + " serves another archive"));
        const auto asked = server_->responses(other_name);
        // A single request although more tries are allowed: once refused, the mirror is not asked
        // again, and no request for its body is made.
        ASSERT_EQ(asked.size(), 1u) << "its probe alone";
        EXPECT_EQ(asked.front().range, "bytes=0-31");
    }
}

// A download begun from one server of the list continues from another by
// the archive's own identity; the record then names the server it went on
// from.
TEST_F(DownloadResume, ADownloadBegunFromOneServerContinuesFromAnother) {
    const std::string name = "moved.7z";
    const std::string first = publish("ranges,etag,drop=6000000", name, archive_);
    const std::string other = server_->url("/file/ranges,lastmod/" + name);
    const fs::path file = dir_ / name;
    auto dropped = download(first, file, quick_retries(0));
    ASSERT_FALSE(dropped.result);
    const std::uint64_t kept = read_resume_record(resume_record_path(file)).value().value().length;
    // More than the 32 bytes of the probe, so that there is something worth continuing.
    ASSERT_GT(kept, 32u);

    // The first server is gone now; the other one answers.
    auto options = quick_retries(0);
    // The record names `first`, which is still in the list, but `other` stands before it and is
    // the one to answer. The URL handed to `download` points to a port where nobody listens.
    options.mirrors = {other, first};
    LogCapture log("launcher::install");
    auto continued = download("https://127.0.0.1:1/" + name, file, options);
    ASSERT_TRUE(continued.result) << continued.chain();
    EXPECT_EQ(read_file(file), archive_);
    EXPECT_TRUE(log.contains("info resuming the download begun from " + first));
    // Continues at the recorded length although this server names the version by a date and the
    // record was begun with an ETag.
    EXPECT_EQ(server_->responses(name).back().range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(read_resume_record(resume_record_path(file)).value().value().url, other);
}

// The first server of the list that answers is the one: an unreachable
// first one hands the whole download to the mirror.
TEST_F(DownloadResume, TheFirstServerThatAnswersIsUsed) {
    const std::string name = "second.7z";
    const std::string mirror = publish("ranges,etag", name, archive_);
    auto options = quick_retries(0);
    options.mirrors = {mirror};
    auto outcome = download("https://127.0.0.1:1/" + name, dir_ / name, options);
    ASSERT_TRUE(outcome.result) << outcome.chain();
    EXPECT_EQ(read_file(dir_ / name), archive_);
    // Commas, semicolons and white space all separate, and spaces at the ends are dropped. The
    // colons of an IPv6 address in brackets belong to the URL.
    EXPECT_EQ(split_archive_urls(" https://127.0.0.1:1/x.7z, https://127.0.0.1:2/x.7z;https://[::1]:3/x.7z\n"),
              (std::vector<std::string>{"https://127.0.0.1:1/x.7z", "https://127.0.0.1:2/x.7z", "https://[::1]:3/x.7z"}));
}

// What a download's observer hears, as the unpack behind it does: the
// header, each range as it starts and the end its written bytes reach, a
// restart from byte 0, the head the archive came with; and at each end
// heard, whether the file holds those bytes of the archive.
class HeardDownload final : public DownloadObserver {
public:
    HeardDownload(const fs::path& file, std::string bytes) : file_(file), bytes_(std::move(bytes)) {}

    std::vector<HeldRange> header_read(const sevenz::Header&, const ResumeRecord& held) override {
        steps.push_back("header read, " + std::to_string(held_bytes(held)) + " bytes held");
        return {};
    }
    void written(std::uint64_t begin, std::uint64_t end) override {
        // An empty range announces a new one: nothing is written yet, and the calls that follow
        // move its end. A resumed download announces the place it goes on from.
        if (begin == end) {
            steps.push_back("range from " + std::to_string(begin));
            ranges.push_back({begin, end});
            return;
        }
        // Relies on the announcement having come first, as there must be a last range to compare
        // with. It also takes the ranges one after another: a call for an earlier range after a
        // new one has begun would clear the flag.
        ends_grow = ends_grow && ranges.back().begin == begin && end >= ranges.back().end;
        ranges.back().end = end;
        const std::string held = read_file(file_);
        // The size is tested first because `compare` throws when its start lies past the end of
        // the string. The file is read afresh at each call, so the bytes must be visible to others
        // by the time they are reported.
        file_holds = file_holds && held.size() >= end && held.compare(begin, end - begin, bytes_, begin, end - begin) == 0;
        if (meanwhile) meanwhile(end);
    }
    void restarted() override {
        steps.push_back("restart");
        // From here on the file is to hold the other archive, so later comparisons go against that
        // one.
        if (after_restart_) bytes_ = std::move(*after_restart_);
    }
    void response(const ResponseHead& head) override {
        steps.push_back("response " + std::to_string(head.status) + (head.etag ? " with an ETag" : ""));
    }

    // What the file holds from a restart on.
    void expect_after_restart(std::string bytes) { after_restart_ = std::move(bytes); }

    std::vector<std::string> steps;
    std::vector<HeldRange> ranges;  // each range's start and the last end heard
    bool ends_grow = true;
    bool file_holds = true;
    // Runs after each end heard, on the download's thread.
    std::function<void(std::uint64_t end)> meanwhile;

private:
    const fs::path file_;
    std::string bytes_;
    std::optional<std::string> after_restart_;
};

// The observer hears every range the download writes, from where the file
// got to, and a restart when a try brings another archive whole.
TEST_F(DownloadResume, TheObserverHearsTheHeaderEachRangeARestartAndTheResponse) {
    // The steps expected in order. "range from ?" stands for the byte the drop left the file at,
    // which is known only after the run.
    struct Case {
        const char* name;
        bool changes;  // the archive on the server is replaced during the first try
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        {"a drop, then the rest", false,
         {"header read, 0 bytes held", "range from 0", "range from ?", "response 206 with an ETag"}},
        {"a drop, then another archive", true,
         {"header read, 0 bytes held", "range from 0", "restart", "range from 0", "response 200 with an ETag"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "heard" + std::to_string(++n) + ".7z";
        const std::string url = publish("ranges,etag,drop=6000000", name, archive_);
        const fs::path file = dir_ / name;
        HeardDownload heard(file, archive_);
        if (c.changes) {
            heard.expect_after_restart(other_);
            // The try under way still sends the first archive; the next gets the other.
            heard.meanwhile = [&, changed = false](std::uint64_t end) mutable {
                if (changed || end < 2 * MiB) return;
                write_file(server_->www() / name, other_);
                changed = true;
            };
        }
        // One further try is enough: the first ends at the drop, the second brings the rest or the
        // whole new archive. Both belong to one job, so the header is read once.
        auto options = quick_retries(1);
        options.unpack_into = dir_ / "game";
        options.observer = &heard;
        auto outcome = download(url, file, options);
        ASSERT_TRUE(outcome.result) << outcome.chain();
        const std::string& expected = c.changes ? other_ : archive_;
        EXPECT_EQ(read_file(file), expected);

        ASSERT_EQ(heard.ranges.size(), 2u);
        // The end last heard for the first range is where the second has to start when the archive
        // stayed the same; it fills the "?" in the expected steps.
        const std::uint64_t dropped_at = heard.ranges[0].end;
        EXPECT_GT(dropped_at, 2 * MiB);
        EXPECT_LE(dropped_at, 6000000u);
        std::vector<std::string> steps = c.steps;
        for (std::string& step : steps) {
            if (step == "range from ?") step = "range from " + std::to_string(dropped_at);
        }
        EXPECT_EQ(heard.steps, steps);
        EXPECT_EQ(heard.ranges[1].end, expected.size()) << "the last range reaches the archive's end";
        EXPECT_TRUE(heard.ends_grow) << "the ends of a range only move on";
        EXPECT_TRUE(heard.file_holds) << "what is heard as written is in the file";
    }
}

TEST_F(DownloadResume, TheSpaceForDownloadAndUnpackIsCheckedBeforeTheFirstBodyByte) {
    const std::string name = "small-disk.7z";
    const std::string url = publish("ranges,etag", name, archive_);
    fs::path small = dir_ / "small";
    SmallDisk disk(small, 8 * MiB);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    auto options = trusting_test_ca();
    options.unpack_into = small / "game";
    auto outcome = download(url, small / "game" / ".launcher-cache" / "client.7z", options);
    ASSERT_FALSE(outcome.result);
    // The sizes of the four files packed at the start of the suite; the last 7 are the letters of
    // "quorvel" in the readme.
    const std::uint64_t unpacked = 6 * MiB + 7 * MiB + 12345 + 3 * MiB + 7;
    // Archive and unpacked files lie on the same disk, so both are counted: about 16 MiB each,
    // against 8 MiB free. The message shows the sum and its two parts.
    EXPECT_EQ(outcome.chain(), "not enough disk space in " + (small / "game").string() + ": the client needs " +
                                   format_bytes(archive_.size() + unpacked) + " (" + format_bytes(archive_.size()) +
                                   " to download, " + format_bytes(unpacked) + " unpacked), 8.0 MB free");
    EXPECT_TRUE(outcome.result.error().is(ErrorKind::NoSpace));
    EXPECT_TRUE(outcome.events.empty());
    EXPECT_FALSE(fs::exists(small / "game" / ".launcher-cache" / "client.7z"));
    // Only the start header and the tail with the header: no body request.
    const std::uint64_t sent = server_->bytes_sent(name);
    // The archive's header lies at its end and can be fetched by a range of its own. The unpacked
    // size is therefore known after the 32 bytes of the probe and less than a mebibyte more.
    EXPECT_LE(sent, PROBE_SIZE + MiB);
    // A request for the body from some byte to the end has nothing after its dash, while the probe
    // and the reads of the header name their last byte.
    for (const auto& response : server_->responses(name)) EXPECT_FALSE(response.range.ends_with("-")) << response.range;
    std::printf("[ measure ] the space check on a small disk: %llu bytes sent before the refusal\n",
                static_cast<unsigned long long>(sent));
}

}  // namespace

}  // namespace launcher
