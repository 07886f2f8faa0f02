// The HTTPS transfer on its own, against a real nginx and the scripted HTTPS
// server: the head a sink is given, what reaches it of the body, and that a
// sink's error ends the transfer as it is. (The download suite covers the
// transfer's failures through the archive's sink.)

#include <algorithm>

#include <future>

#include <gtest/gtest.h>

#include "net/https_transfer.h"
#include "support/installer_support.h"

namespace launcher {

namespace {

using namespace installer_test;

// A sink that keeps what it is given, in order, and fails where asked to.
class RecordingSink final : public TransferSink {
public:
    // One value per callback that goes through record(). TransferSink's refused() is not
    // overridden here, so a refusal leaves no trace in calls.
    enum class Call { Begin, Bytes, Tick, End };

    std::optional<ResponseHead> head;
    std::string body;
    std::vector<Call> calls;
    // Empty means the sink never fails, since an empty optional compares unequal to every Call.
    std::optional<Call> fail_at;

    Result<> begin(const ResponseHead& given) override {
        // A second begin would overwrite the first head unnoticed, which is why the tests also
        // count the Begin calls.
        head = given;
        return record(Call::Begin);
    }
    Result<> bytes(std::span<const char> data) override {
        // Appended before record() can fail, so body also holds the piece whose call was told to
        // fail.
        body.append(data.data(), data.size());
        return record(Call::Bytes);
    }
    Result<> tick() override { return record(Call::Tick); }
    Result<> end() override { return record(Call::End); }

    std::size_t count(Call call) const { return static_cast<std::size_t>(std::ranges::count(calls, call)); }

private:
    // Logs the call before deciding whether to fail it, so a failing call is itself the last entry
    // in calls. The error's text and kind are fixed because ASinksErrorEndsTheTransferAsItIs
    // compares both.
    Result<> record(Call call) {
        calls.push_back(call);
        if (fail_at == call) return fail("the sink gives up", ErrorKind::NoSpace);
        return {};
    }
};

// Leaves range and if_range at their defaults; a test that wants part of a file sets them on the
// returned request.
HttpsRequest request_for(const std::string& url) { return HttpsRequest{url, trusting_test_ca()}; }

// The body the scripted server sends: bytes i % 251.
std::string server_body(std::size_t size) {
    std::string bytes(size, '\0');
    // 251 is prime, so the pattern does not line up with power-of-two blocks: 16384 % 251 is 69,
    // and a lost or repeated 16 KiB piece would shift every later byte and show in a comparison.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

// The parameter picks the protocol of the URLs: true for HTTP/2, false for HTTP/1. Both runs share
// one nginx and one directory, so a test must leave client.7z as it found it.
class TransferFromNginx : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir;
        // Written before nginx starts on the directory. Tests compare against the same
        // pattern_bytes(1000, 4) call, so the size and seed here must match theirs.
        write_file(*root_ / "client.7z", pattern_bytes(1000, 4));
        nginx_ = new Nginx(root_->path());
    }
    static void TearDownTestSuite() {
        // The server goes before the directory it was started on.
        delete nginx_;
        delete root_;
    }
    std::string url(const std::string& path) const { return nginx_->url(path, GetParam()); }

    // Plain pointers, so that nothing is created at static initialisation, only when the suite's
    // first test is about to run.
    static TempDir* root_;
    static Nginx* nginx_;
};
TempDir* TransferFromNginx::root_ = nullptr;
Nginx* TransferFromNginx::nginx_ = nullptr;

TEST_P(TransferFromNginx, TheSinkGetsTheFinalHeadAndItsBodyOnly) {
    // The request goes to /moved and the file comes from /client.7z, so the head has to describe
    // the response after the redirect: its status, its length and its URL.
    RecordingSink sink;
    auto result = fetch(request_for(url("/moved")), sink, JobControl{});
    ASSERT_TRUE(result) << result.error().chain();
    ASSERT_TRUE(sink.head);
    EXPECT_EQ(sink.head->status, 200);
    EXPECT_EQ(sink.head->content_length, 1000u);
    EXPECT_EQ(sink.head->effective_url, url("/client.7z"));
    // nginx's validators of a static file, and its byte ranges.
    ASSERT_TRUE(sink.head->etag);
    // A strong ETag opens with a quote, a weak one with W/. If-Range needs a strong one, and the
    // range test below sends this tag back in that way.
    EXPECT_TRUE(sink.head->etag->starts_with('"')) << *sink.head->etag;
    EXPECT_TRUE(sink.head->last_modified);
    EXPECT_EQ(sink.head->accept_ranges, "bytes");
    EXPECT_FALSE(sink.head->content_range);
    EXPECT_EQ(sink.body, pattern_bytes(1000, 4));
    ASSERT_FALSE(sink.calls.empty());
    // Only the two ends of the sequence are fixed; how many Bytes and Tick calls lie between them
    // depends on timing.
    EXPECT_EQ(sink.calls.front(), RecordingSink::Call::Begin);
    EXPECT_EQ(sink.calls.back(), RecordingSink::Call::End);
    EXPECT_EQ(sink.count(RecordingSink::Call::Begin), 1u);
    EXPECT_EQ(sink.count(RecordingSink::Call::End), 1u);
}

TEST_P(TransferFromNginx, RangesComeAsAskedWhileTheirVersionHolds) {
    // A plain fetch first, to learn the validators nginx gives this file; they can't be constants
    // because they depend on the file just written.
    RecordingSink whole;
    ASSERT_TRUE(fetch(request_for(url("/client.7z")), whole, JobControl{}));
    const std::string etag = whole.head->etag.value();
    const std::string date = whole.head->last_modified.value();
    const std::string bytes = pattern_bytes(1000, 4);
    struct Case {
        const char* name;
        // Both ends are inclusive and an empty second one means to the end of the file: 10 to 19
        // is 10 bytes, 0 to 31 is 32, and 990 onwards is the last 10 of 1000.
        ByteRange range;
        std::optional<std::string> if_range;
        long status;
        std::optional<std::string> content_range;
        std::string body;
    };
    // While the If-Range value still matches, the server answers 206 with the part. When it does
    // not, it ignores the range and answers 200 with all 1000 bytes, and that counts as a success
    // of fetch() too.
    const Case cases[] = {
        {"a closed range", {10, 19}, std::nullopt, 206, "bytes 10-19/1000", bytes.substr(10, 10)},
        {"to the end, same ETag", {990, std::nullopt}, etag, 206, "bytes 990-999/1000", bytes.substr(990)},
        {"same date", {0, 31}, date, 206, "bytes 0-31/1000", bytes.substr(0, 32)},
        {"another ETag", {10, 19}, std::string("\"another\""), 200, std::nullopt, bytes},
        {"another date", {10, 19}, std::string("Thu, 01 Jan 1998 00:00:00 GMT"), 200, std::nullopt, bytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsRequest request = request_for(url("/client.7z"));
        request.range = c.range;
        request.if_range = c.if_range;
        RecordingSink sink;
        auto result = fetch(request, sink, JobControl{});
        // ASSERT leaves the whole test, so the cases after a failed one do not run; it also keeps
        // the lines below from reading a head that never came.
        ASSERT_TRUE(result) << result.error().chain();
        EXPECT_EQ(sink.head->status, c.status);
        EXPECT_EQ(sink.head->content_range, c.content_range);
        // The length is that of the part sent, so 10 for bytes 10-19; the full 1000 appears only
        // in content_range.
        EXPECT_EQ(sink.head->content_length, c.body.size());
        EXPECT_EQ(sink.body, c.body);
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, TransferFromNginx, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Http2" : "Http1"); });

class TransferScripted : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new ScriptedServer; }
    static void TearDownTestSuite() { delete server_; }
    static std::string url(const std::string& path) { return server_->url(path); }

    static ScriptedServer* server_;
};
ScriptedServer* TransferScripted::server_ = nullptr;

TEST_F(TransferScripted, TheStatedLengthIsTheFinalResponsesWhenItHasOne) {
    struct Case {
        const char* name;
        const char* path;
        const char* final_path;
        std::size_t size;
        // Empty means the head must state no length, which differs from a stated length of 0.
        std::optional<std::uint64_t> length;
    };
    // A length seen on the way must not stick: the redirects before /nolength state one, yet the
    // final head has none. A chunked body has no stated length even if a Content-Length comes with
    // it, as chunked encoding overrides that header.
    const Case cases[] = {
        {"stated", "/bytes/3000", "/bytes/3000", 3000, 3000},
        {"zero", "/bytes/0", "/bytes/0", 0, 0},
        {"none", "/nolength/3000", "/nolength/3000", 3000, std::nullopt},
        {"chunked", "/chunked/3000", "/chunked/3000", 3000, std::nullopt},
        {"chunked, with a length", "/chunkedlength/3000", "/chunkedlength/3000", 3000, std::nullopt},
        {"none after redirects with one", "/hops/2/nolength/3000", "/nolength/3000", 3000, std::nullopt},
        {"after an interim response", "/early/3000", "/early/3000", 3000, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        auto result = fetch(request_for(url(c.path)), sink, JobControl{});
        ASSERT_TRUE(result) << result.error().chain();
        ASSERT_TRUE(sink.head);
        EXPECT_EQ(sink.head->status, 200);
        EXPECT_EQ(sink.head->content_length, c.length);
        EXPECT_EQ(sink.head->effective_url, url(c.final_path));
        EXPECT_EQ(sink.body, server_body(c.size)) << "no redirect's body";
        // Holds for the empty body and after redirects or an interim response as well: one Begin
        // and one End per transfer.
        EXPECT_EQ(sink.count(RecordingSink::Call::Begin), 1u);
        EXPECT_EQ(sink.count(RecordingSink::Call::End), 1u);
    }
}

TEST_F(TransferScripted, TicksComeOnlyWhileTheBodyIsUnderWay) {
    // 16 KiB every 100 ms for about a second and a half.
    RecordingSink sink;
    auto result = fetch(request_for(url("/trickle/250000")), sink, JobControl{});
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(sink.body, server_body(250000));
    // Just a lower bound, since the number of ticks depends on timing. The checks on the first and
    // last call show that no tick comes before Begin or after End.
    EXPECT_GE(sink.count(RecordingSink::Call::Tick), 1u);
    EXPECT_EQ(sink.calls.front(), RecordingSink::Call::Begin);
    EXPECT_EQ(sink.calls.back(), RecordingSink::Call::End);
}

TEST_F(TransferScripted, ASinksErrorEndsTheTransferAsItIs) {
    using Call = RecordingSink::Call;
    // Tick is left out, because a quick transfer may finish without one and the failure would then
    // never be triggered.
    for (Call fail_at : {Call::Begin, Call::Bytes, Call::End}) {
        SCOPED_TRACE(static_cast<int>(fail_at));
        RecordingSink sink;
        sink.fail_at = fail_at;
        auto result = fetch(request_for(url("/bytes/3000000")), sink, JobControl{});
        ASSERT_FALSE(result);
        // Exact equality shows that fetch() adds no context of its own around the sink's message;
        // the kind must survive as well, so that callers can still tell a full disk from a network
        // failure.
        EXPECT_EQ(result.error().chain(), "the sink gives up");
        EXPECT_TRUE(result.error().is(ErrorKind::NoSpace));
        // Nothing after the failing call.
        EXPECT_EQ(sink.calls.back(), fail_at);
        EXPECT_EQ(sink.count(fail_at), 1u);
        // For End itself the count of 1 is already checked above; for an earlier failure End must
        // not follow, or a sink could take a broken body for a complete one.
        if (fail_at != Call::End) {
            EXPECT_EQ(sink.count(Call::End), 0u);
        }
    }
}

TEST_F(TransferScripted, FailuresThatMayPassAreTransientAndOthersAreNot) {
    // Used by the refusal check after the loop, not by the cases in the table.
    write_file(server_->www() / "busy.bin", server_body(1000));
    struct Case {
        const char* name;
        // Owns its text, because url() returns a temporary string that a plain pointer would
        // outlive.
        std::string url;
        bool transient;
    };
    const Case cases[] = {
        {"503", url("/status/503"), true},
        {"a reset mid-body", url("/reset/5000000/2000000"), true},
        {"a closed port", "https://127.0.0.1:1/client.7z", true},
        {"404", url("/status/404"), false},
        {"a redirect to http", url("/tohttp"), false},
        {"a redirect loop", url("/loop"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        auto result = fetch(request_for(c.url), sink, JobControl{});
        ASSERT_FALSE(result);
        EXPECT_EQ(is_transient(result.error().kind()), c.transient) << result.error().chain();
    }
    // A refused response's head still reaches the sink's refused(): how long
    // to wait, from Retry-After.
    class Refusals final : public TransferSink {
    public:
        std::optional<ResponseHead> refused_head;
        // Fails if it is ever called, so a 503 handed over as an ordinary response could not pass
        // for a success.
        Result<> begin(const ResponseHead&) override { return fail("not expected"); }
        Result<> bytes(std::span<const char>) override { return {}; }
        Result<> tick() override { return {}; }
        Result<> end() override { return {}; }
        void refused(const ResponseHead& head) override { refused_head = head; }
    } refusals;
    HttpsRequest busy = request_for(url("/file/ranges,busy=1/busy.bin"));
    // An open-ended range, as a resumed download would ask for; the 503 must still be reported as
    // a refusal.
    busy.range = ByteRange{10, std::nullopt};
    auto result = fetch(busy, refusals, JobControl{});
    ASSERT_FALSE(result);
    EXPECT_TRUE(is_transient(result.error().kind()));
    ASSERT_TRUE(refusals.refused_head);
    EXPECT_EQ(refusals.refused_head->status, 503);
    EXPECT_EQ(refusals.refused_head->retry_after, std::chrono::seconds(1));
}

// A server that takes a connection answers, whatever it would say to a
// request; a closed port does not, and neither does a cancelled job.
TEST_F(TransferScripted, TheServerAnswersWhenItTakesAConnection) {
    EXPECT_TRUE(server_answers(server_->url("/stallhead"), trusting_test_ca(), JobControl{}));
    EXPECT_FALSE(server_answers("https://127.0.0.1:1/client.7z", trusting_test_ca(), JobControl{}));
    JobControl cancelled;
    // Cancelled before the call and aimed at a path the server does serve, so the false can only
    // come from the cancellation.
    cancelled.cancel();
    EXPECT_FALSE(server_answers(server_->url("/bytes/10"), trusting_test_ca(), cancelled));
}

// A paused transfer that may not close its connection holds still on it and
// goes on, with the body whole, once resumed.
TEST_F(TransferScripted, APausedTransferHoldsStillOnItsConnectionUntilResumed) {
    JobControl control;
    // Paused before the transfer starts, so the transfer meets the pause however the two threads
    // are scheduled.
    control.pause_job();
    RecordingSink sink;
    // Runs on its own thread and holds control and sink by reference; both are declared before the
    // future, so they outlive it.
    auto transfer = std::async(std::launch::async, [&] { return fetch(request_for(server_->url("/bytes/100000")), sink, control); });
    ASSERT_TRUE(control.wait_until_holding(std::chrono::seconds(30)));
    // A timeout is the wanted outcome here: 200 ms after it began holding, fetch() has still not
    // returned.
    EXPECT_EQ(transfer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    control.resume();
    // The 30 seconds are only a ceiling, so that a transfer that fails to wake ends in a failed
    // check and not in an endless get().
    ASSERT_EQ(transfer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(transfer.get());
}

TEST_F(TransferScripted, RefusedResponsesNeverReachTheSink) {
    // Two plain error statuses and two redirects that may not be followed to an end; neither kind
    // may reach begin().
    const char* paths[] = {"/status/404", "/status/503", "/tohttp", "/loop"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        RecordingSink sink;
        auto result = fetch(request_for(url(path)), sink, JobControl{});
        ASSERT_FALSE(result);
        EXPECT_TRUE(sink.calls.empty());
    }
}

}  // namespace

}  // namespace launcher
