// The download on several connections, against the scripted HTTPS server
// limiting each connection: the parts put together into the exact file, a
// dropped or cancelled part asked for from where it got to, and a server
// that does not name its version by a strong ETag kept to one connection.

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/byte_ranges.h"
#include "job/rate_limit.h"
#include "net/connection_plan.h"
#include "net/download.h"
#include "net/resume_record.h"
#include "support/installer_support.h"
#include "support/log_capture.h"

namespace launcher {

namespace {

using namespace installer_test;
using namespace std::chrono_literals;

// 48 MiB: three of the least parts, and about six seconds at the 8 MB/s
// the server allows each connection.
constexpr std::uint64_t SIZE = 48 * MiB;
constexpr const char* LIMITED = "ranges,etag,rate=8000000";
constexpr const char* PROBE = "bytes=0-31";

class DownloadConnections : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new ScriptedServer;
        archive_ = new std::string(pattern_bytes(SIZE, 29));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete archive_;
    }
    static std::string publish(const std::string& options, const std::string& name) {
        write_file(server_->www() / name, *archive_);
        return server_->url("/file/" + options + "/" + name);
    }
    // The body's responses: all but the probe of the first bytes (which a
    // server without ranges answers with the whole body).
    static std::vector<SentResponse> body_responses(const std::string& name) {
        std::vector<SentResponse> body;
        for (const SentResponse& response : server_->responses(name)) {
            if (response.range != PROBE || response.status == 200) body.push_back(response);
        }
        return body;
    }
    static std::uint64_t body_bytes(const std::vector<SentResponse>& responses) {
        std::uint64_t bytes = 0;
        for (const SentResponse& response : responses) bytes += response.body_bytes;
        return bytes;
    }
    static Result<> download(const std::string& url, const fs::path& file, JobControl control = {},
                             std::uint64_t speed_limit = 0, DownloadObserver* observer = nullptr) {
        EventRecorder recorder;
        auto options = trusting_test_ca();
        options.retry_waits.assign(3, 10ms);
        if (speed_limit > 0) options.rate_limit = std::make_shared<RateLimit>(speed_limit);
        if (observer) {
            options.observer = observer;
            // Far shorter than the observer below holds the download.
            options.read_timeout = 1s;
            options.low_speed_time = 2s;
        }
        return download_archive(url, file, control, recorder.meter(ProgressPhase::Downloading, options.progress_clock),
                                options);
    }

    static ScriptedServer* server_;
    static std::string* archive_;
    TempDir dir_;
};
ScriptedServer* DownloadConnections::server_ = nullptr;
std::string* DownloadConnections::archive_ = nullptr;

TEST_F(DownloadConnections, PartsFromSeveralConnectionsMakeTheExactFileOnlyWhereAStrongEtagNamesTheVersion) {
    struct Case {
        const char* name;
        const char* options;
        bool several;
        std::uint64_t speed_limit = 0;
    };
    const Case cases[] = {
        {"a strong ETag and a limit on each connection", LIMITED, true},
        {"only a date names the version", "ranges,lastmod,rate=8000000", false},
        {"no ranges", "etag,rate=8000000", false},
        // The player's limit holds all connections back: no rate says more
        // would help.
        {"the player's speed limit", "ranges,etag", false, 16 * MiB},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "parts" + std::to_string(++n) + ".7z";
        const fs::path file = dir_ / name;
        LogCapture log("launcher::install");
        auto got = download(publish(c.options, name), file, {}, c.speed_limit);
        ASSERT_TRUE(got) << got.error().chain();
        EXPECT_EQ(read_file(file), *archive_) << "byte-exact";

        const auto body = body_responses(name);
        const std::size_t at_once = most_at_once(body);
        std::printf("[ measure ] %s: %zu body requests, at most %zu at once, %llu body bytes sent\n", c.name,
                    body.size(), at_once, static_cast<unsigned long long>(body_bytes(body)));
        if (c.several) {
            EXPECT_GE(at_once, 2u) << "a connection limited by the server gets company";
            EXPECT_LE(at_once, ConnectionPlan::MAX_CONNECTIONS);
            EXPECT_EQ(body_bytes(body), SIZE) << "no byte sent twice";
            for (const SentResponse& response : body) EXPECT_EQ(response.status, 206);
        } else {
            EXPECT_EQ(at_once, 1u);
            EXPECT_FALSE(log.contains("a connection of 2"));
        }
    }
}

// The server resets the connection that is about to send byte 40 000 000,
// whichever it is: that part is asked for again from where it got to, and
// nothing else twice.
TEST_F(DownloadConnections, ADroppedPartIsAskedForAgainFromWhereItGotTo) {
    const std::string name = "dropped.7z";
    const fs::path file = dir_ / name;
    auto got = download(publish(std::string(LIMITED) + ",drop=40000000", name), file);
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(read_file(file), *archive_) << "byte-exact";
    const auto body = body_responses(name);
    EXPECT_GE(most_at_once(body), 2u);
    // What the reset part had sent on its way when the connection went.
    EXPECT_LE(body_bytes(body), SIZE + MiB);
    bool asked_again = false;
    for (const SentResponse& response : body) {
        const std::uint64_t begin = std::stoull(response.range.substr(6));
        asked_again = asked_again || (begin > 40000000 - MiB && begin <= 40000000);
    }
    EXPECT_TRUE(asked_again) << "the rest of the dropped part, from where it got to";
}

// Cancelled while several connections run, the download leaves a record
// that names only bytes the file holds; the next one asks for exactly what
// the record does not name.
TEST_F(DownloadConnections, ACancelLeavesATruthfulRecordAndTheNextRunFetchesOnlyTheRest) {
    const std::string name = "cancelled.7z";
    const std::string url = publish(LIMITED, name);
    const fs::path file = dir_ / name;
    JobControl control;
    auto first = std::async(std::launch::async, [&] { return download(url, file, control); });
    // Past its first part, the file holds parts at their offsets ahead of
    // its front.
    auto on_disk = [&] {
        std::error_code ec;
        auto bytes = fs::file_size(file, ec);
        return ec ? 0 : bytes;
    };
    for (int i = 0; i < 1000 && on_disk() < 34 * MiB; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    control.cancel();
    auto cancelled = first.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);

    auto record = read_resume_record(resume_record_path(file));
    ASSERT_TRUE(record && *record);
    const ResumeRecord& held = **record;
    EXPECT_GT(held_bytes(held), 0u);
    EXPECT_FALSE(held.also.empty()) << "parts past the front are named too";
    const std::string kept = read_file(file);
    const ByteRanges named = held_ranges(held);
    for (auto [begin, end] : named.ranges()) {
        ASSERT_LE(end, kept.size());
        EXPECT_EQ(kept.compare(begin, end - begin, *archive_, begin, end - begin), 0)
            << "bytes " << begin << "-" << end << " are the archive's";
    }

    const std::size_t before = server_->responses(name).size();
    auto second = download(url, file);
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_EQ(read_file(file), *archive_) << "byte-exact";
    std::uint64_t sent = 0;
    const auto all = server_->responses(name);
    for (std::size_t i = before; i < all.size(); ++i) {
        if (all[i].range != PROBE) sent += all[i].body_bytes;
    }
    EXPECT_EQ(sent, SIZE - held_bytes(held)) << "exactly what the record does not name";
}

// Paused while several connections run, the download closes every one of
// them with what arrived in the file and its record; resumed, it asks only
// for what the record does not name.
TEST_F(DownloadConnections, APauseClosesEveryConnectionAndTheResumeAsksForNothingHeld) {
    const std::string name = "paused.7z";
    const std::string url = publish(LIMITED, name);
    const fs::path file = dir_ / name;
    JobControl control;
    auto run = std::async(std::launch::async, [&] { return download(url, file, control); });
    auto on_disk = [&] {
        std::error_code ec;
        auto bytes = fs::file_size(file, ec);
        return ec ? 0 : bytes;
    };
    for (int i = 0; i < 1000 && on_disk() < 34 * MiB; ++i) std::this_thread::sleep_for(10ms);
    control.pause_job();
    ASSERT_TRUE(control.wait_until_holding(30s));
    const std::string at_pause = read_file(file);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(read_file(file), at_pause) << "nothing arrives while paused";
    auto record = read_resume_record(resume_record_path(file));
    ASSERT_TRUE(record && *record);
    const ByteRanges held = held_ranges(**record);
    EXPECT_GT(held.ranges().size(), 1u) << "parts past the front are held too";
    const std::size_t before = server_->responses(name).size();
    control.resume();
    auto resumed = run.get();
    ASSERT_TRUE(resumed) << resumed.error().chain();
    EXPECT_EQ(read_file(file), *archive_) << "byte-exact";

    const auto all = server_->responses(name);
    ASSERT_GT(all.size(), before);
    for (std::size_t i = before; i < all.size(); ++i) {
        const std::string& range = all[i].range;
        const std::uint64_t begin = std::stoull(range.substr(6));
        const std::string last = range.substr(range.find('-') + 1);
        const std::uint64_t end = last.empty() ? SIZE : std::stoull(last) + 1;
        for (auto [first, after] : held.ranges())
            EXPECT_TRUE(end <= first || after <= begin) << range << " asks for held bytes " << first << "-" << after;
    }
}

// What the unpack behind a download hears: each range as it grows, on the
// download's own thread, with its bytes in the file by then; here it also
// holds the download for 3 s once, as an unpack that falls behind may.
class RangeWatch final : public DownloadObserver {
public:
    RangeWatch(const fs::path& file, const std::string& archive) : file_(file), archive_(archive) {}

    void written(std::uint64_t begin, std::uint64_t end) override {
        on_its_thread = on_its_thread && std::this_thread::get_id() == thread;
        std::uint64_t& reached = reached_[begin];
        reached = std::max(reached, begin);
        if (end > reached) {
            std::ifstream in(file_, std::ios::binary);
            std::string fresh(end - reached, '\0');
            in.seekg(static_cast<std::streamoff>(reached));
            in.read(fresh.data(), static_cast<std::streamsize>(fresh.size()));
            in_the_file = in_the_file && in && archive_.compare(reached, fresh.size(), fresh) == 0;
            heard.add(reached, end);
            reached = end;
        }
        if (!held_once && end >= 24 * MiB) {
            held_once = true;
            std::this_thread::sleep_for(3s);
        }
    }

    std::thread::id thread = std::this_thread::get_id();
    bool on_its_thread = true;
    bool in_the_file = true;
    bool held_once = false;
    ByteRanges heard;

private:
    const fs::path file_;
    const std::string& archive_;
    std::map<std::uint64_t, std::uint64_t> reached_;
};

TEST_F(DownloadConnections, TheObserverHearsEveryPartOnTheDownloadsThreadAndMayHoldItUp) {
    const std::string name = "watched.7z";
    const fs::path file = dir_ / name;
    RangeWatch watch(file, *archive_);
    LogCapture log("launcher::install");
    auto got = download(publish(LIMITED, name), file, {}, 0, &watch);
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_FALSE(log.contains("trying again")) << "the time held is not the network's";
    EXPECT_FALSE(log.contains("ended: connection dropped")) << "nor another connection's";
    EXPECT_EQ(read_file(file), *archive_) << "byte-exact";
    EXPECT_TRUE(watch.held_once);
    EXPECT_TRUE(watch.on_its_thread) << "every call on the thread that called download_archive";
    EXPECT_TRUE(watch.in_the_file) << "every range heard is in the file when it is heard";
    EXPECT_TRUE(watch.heard.covers(0, SIZE)) << "every byte heard of";
    EXPECT_GE(most_at_once(body_responses(name)), 2u);
}

}  // namespace

}  // namespace launcher
