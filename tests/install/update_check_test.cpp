// The update check against the scripted HTTPS server: what it asks (the
// conditional ranged request on the wire), what each answer means (304, a 206
// of a new version, a 200 without ranges, a drop, no server, a record that
// names no version) and the check on its own thread. The install records are
// made from 7-Zip archives with the validators the server really sends.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "record/install_record.h"
#include "install/update_check.h"
#include "support/installer_support.h"
#include "support/log_capture.h"
#include "support/refused_threads.h"

namespace launcher {

namespace {

using namespace installer_test;
using namespace std::chrono_literals;

// Keeps the head of a response and nothing of its body.
class HeadSink final : public TransferSink {
public:
    std::optional<ResponseHead> head;
    std::string body;
    Result<> begin(const ResponseHead& given) override {
        head = given;
        return {};
    }
    Result<> bytes(std::span<const char> data) override {
        body.append(data.data(), data.size());
        return {};
    }
    Result<> tick() override { return {}; }
    Result<> end() override { return {}; }
};

class UpdateCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new TempDir;
        // Larger than the probe's bytes: the game stores as it is.
        write_tree(*root_ / "v1", {{"system/l2.exe", pattern_bytes(300000, 1)}, {"data/a.dat", pattern_bytes(5000, 2)}});
        write_tree(*root_ / "v2", {{"system/l2.exe", pattern_bytes(300000, 1)}, {"data/a.dat", pattern_bytes(7000, 3)}});
        // One thread: one segment, so any change needs the whole folder.
        make_7z(*root_ / "v1", *root_ / "v1.7z", "-mx1 -mmt=1");
        make_7z(*root_ / "v2", *root_ / "v2.7z", "-mx1 -mmt=1");
    }
    static void TearDownTestSuite() { delete root_; }

    void SetUp() override { publish("v1.7z"); }

    // Puts an archive on the server as client.7z, with a date of its own:
    // Last-Modified has whole seconds, and each version must have its own.
    void publish(const std::string& name) {
        fs::copy_file(*root_ / name, server_.www() / "client.7z", fs::copy_options::overwrite_existing);
        fs::last_write_time(server_.www() / "client.7z", fs::file_time_type::clock::now() + (++versions_) * 10s);
    }
    std::string url(const std::string& options) const { return server_.url("/file/" + options + "/client.7z"); }

    // The record an install from `options` would keep: the archive now on
    // the server and the validator its server sends for it.
    InstallRecord record_from(const std::string& options) {
        HeadSink sink;
        HttpsRequest request{url(options), trusting_test_ca()};
        request.range = ByteRange{0, 0};
        auto fetched = fetch(request, sink, JobControl());
        EXPECT_TRUE(fetched) << fetched.error().chain();
        ArchiveValidator validator = sink.head ? validator_of(*sink.head) : ArchiveValidator{};
        auto record = record_archive(server_.www() / "client.7z", ArchiveOrigin{url(options), validator});
        EXPECT_TRUE(record) << record.error().chain();
        return *record;
    }

    static TempDir* root_;
    ScriptedServer server_;
    int versions_ = 0;
};
TempDir* UpdateCheckTest::root_ = nullptr;

// The packed data of an archive's folders, its header left out.
std::uint64_t packed_data(const fs::path& archive) {
    auto opened = sevenz::open_archive(archive);
    EXPECT_TRUE(opened) << opened.error().chain();
    std::uint64_t sum = 0;
    for (std::uint64_t size : opened->header.pack_sizes) sum += size;
    return sum;
}

std::vector<std::uint8_t> file_start(const fs::path& file, std::uint64_t size) {
    std::string bytes = read_file(file).substr(0, size);
    return {bytes.begin(), bytes.end()};
}

TEST_F(UpdateCheckTest, AsksForTheFirstBytesUnlessTheRecordsVersionIsStillThere) {
    struct Case {
        std::string options;
        std::string header;  // the condition's name
    };
    for (const Case& c : std::vector<Case>{{"ranges,etag,lastmod", "If-None-Match"},
                                           {"ranges,lastmod", "If-Modified-Since"}}) {
        SCOPED_TRACE(c.options);
        InstallRecord record = record_from(c.options);
        std::optional<HttpsRequest> request = update_probe_request(record, trusting_test_ca());
        ASSERT_TRUE(request);
        // The same request, to the path that sends back what it was asked.
        request->url = server_.url("/headers");
        HeadSink sink;
        ASSERT_TRUE(fetch(*request, sink, JobControl()));
        EXPECT_NE(sink.body.find("\r\nRange: bytes=0-31\r\n"), std::string::npos) << sink.body;
        EXPECT_NE(sink.body.find("\r\n" + c.header + ": " + record.origin.validator.value + "\r\n"), std::string::npos)
            << sink.body;
        EXPECT_EQ(sink.body.find("If-Range"), std::string::npos) << sink.body;
    }
    // A record's validator is outside input: one that would end the header
    // line, or is no text, is never sent.
    InstallRecord record = record_from("ranges,etag");
    for (const std::string& value : {std::string("\"a\"\r\nX-Injected: 1"), std::string("\"a\0b\"", 5), std::string("\"\xc3\xa9\"")}) {
        record.origin.validator.value = value;
        EXPECT_FALSE(update_probe_request(record, trusting_test_ca()));
    }
}

TEST_F(UpdateCheckTest, EachAnswerMeansSameChangedOrUnknown) {
    struct Case {
        std::string name;
        std::string record_options;  // where the install came from
        std::string check_options;   // how the server answers the check
        bool new_version;
        ArchiveChange expected;
        int status;  // of the check's response; 0: no request at all
    };
    const std::vector<Case> cases = {
        {"same version by ETag: 304", "ranges,etag", "ranges,etag", false, ArchiveChange::Same, 304},
        {"same version by date: 304", "ranges,lastmod", "ranges,lastmod", false, ArchiveChange::Same, 304},
        {"a weak ETag and a date: by the date", "ranges,weaketag,lastmod", "ranges,weaketag,lastmod", false,
         ArchiveChange::Same, 304},
        {"new version by ETag: 206", "ranges,etag", "ranges,etag", true, ArchiveChange::Changed, 206},
        {"new version by date: 206", "ranges,lastmod", "ranges,lastmod", true, ArchiveChange::Changed, 206},
        {"a weak ETag alone names no version: no request", "ranges,weaketag", "ranges,weaketag", true,
         ArchiveChange::Unknown, 0},
        {"a 200 without ranges", "ranges,etag", "etag", true, ArchiveChange::Unknown, 200},
        {"a new version that names none", "ranges,etag", "ranges", true, ArchiveChange::Unknown, 206},
        {"a drop in the first bytes", "ranges,etag", "ranges,etag,drop=16", true, ArchiveChange::Unknown, 206},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        publish("v1.7z");
        InstallRecord record = record_from(c.record_options);
        if (c.new_version) publish("v2.7z");
        record.origin.url = url(c.check_options);
        const std::size_t before = server_.responses("client.7z").size();

        UpdateProbe probe = probe_for_update(record, trusting_test_ca(), JobControl());
        EXPECT_EQ(probe.change, c.expected) << probe.why;
        // A response cut short by the client is logged once the server sees it.
        auto responses = server_.responses("client.7z");
        for (int i = 0; i < 200 && c.status != 0 && responses.size() == before; ++i) {
            std::this_thread::sleep_for(25ms);
            responses = server_.responses("client.7z");
        }
        if (c.status == 0) {
            EXPECT_EQ(responses.size(), before);
        } else {
            ASSERT_EQ(responses.size(), before + 1);
            EXPECT_EQ(responses.back().status, c.status);
            if (c.status == 304) {
                EXPECT_EQ(responses.back().body_bytes, 0u);
            }
            if (c.status != 200) {
                EXPECT_EQ(responses.back().range, "bytes=0-31");
            }
        }
        if (c.expected == ArchiveChange::Changed) {
            const fs::path v2 = *root_ / "v2.7z";
            ASSERT_TRUE(probe.archive);
            EXPECT_EQ(probe.archive->url, record.origin.url);
            EXPECT_EQ(probe.archive->size, fs::file_size(v2));
            EXPECT_NE(probe.archive->validator, record.origin.validator.value);
            EXPECT_EQ(probe.start, file_start(v2, PROBE_SIZE));
            EXPECT_EQ(responses.back().body_bytes, PROBE_SIZE);
        } else {
            EXPECT_FALSE(probe.archive);
            EXPECT_TRUE(probe.start.empty());
        }
        if (c.expected == ArchiveChange::Unknown) {
            EXPECT_FALSE(probe.why.empty());
        }
    }
}

TEST_F(UpdateCheckTest, NoServerIsUnknownWithinTheTimeLimits) {
    InstallRecord record = record_from("ranges,etag");
    record.origin.url = "https://127.0.0.1:1/client.7z";  // a closed port
    UpdateProbe probe = probe_for_update(record, trusting_test_ca(), JobControl());
    EXPECT_EQ(probe.change, ArchiveChange::Unknown);
    EXPECT_NE(probe.why.find("127.0.0.1:1"), std::string::npos) << probe.why;

    // A server that never answers is given the head limit, no more.
    record.origin.url = server_.url("/stallhead");
    DownloadOptions options = trusting_test_ca();
    options.head_timeout = 1500ms;
    const auto started = std::chrono::steady_clock::now();
    probe = probe_for_update(record, options, JobControl());
    EXPECT_EQ(probe.change, ArchiveChange::Unknown);
    EXPECT_NE(probe.why.find("no response within 1500 ms"), std::string::npos) << probe.why;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(UpdateCheckTest, TheInstallFoldersCheckOnItsOwnThread) {
    TempDir install;
    // No record: nothing to ask.
    UpdateCheck check = start_update_check(install.path(), trusting_test_ca());
    std::optional<UpdateNotice> notice;
    for (int i = 0; i < 400 && !notice; ++i, std::this_thread::sleep_for(25ms)) notice = check.poll();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->change, ArchiveChange::Unknown);
    EXPECT_FALSE(check.poll()) << "one result, once";
    EXPECT_FALSE(check.running());

    // An install of v1, and v1, then v2 on the server: a changed file in the
    // one segment of the archive's one folder is all of its packed data.
    ASSERT_TRUE(write_install_record(install.path(), record_from("ranges,etag")));
    struct Case {
        bool new_version;
        ArchiveChange change;
        std::uint64_t size;
    };
    for (const Case& c : {Case{false, ArchiveChange::Same, 0}, Case{true, ArchiveChange::Changed, packed_data(*root_ / "v2.7z")}}) {
        if (c.new_version) publish("v2.7z");
        auto repaints = std::make_shared<std::atomic<int>>(0);
        check = start_update_check(install.path(), trusting_test_ca(), [repaints] { repaints->fetch_add(1); });
        notice.reset();
        for (int i = 0; i < 400 && !notice; ++i, std::this_thread::sleep_for(25ms)) notice = check.poll();
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->change, c.change);
        EXPECT_EQ(notice->download_size, c.size);
        for (int i = 0; i < 40 && repaints->load() == 0; ++i) std::this_thread::sleep_for(25ms);
        EXPECT_EQ(repaints->load(), 1);
    }
}

// The same bytes under a new date: the server says "changed", the header
// says there is nothing to fetch, and no notice is due.
TEST_F(UpdateCheckTest, TheSameBytesUnderANewDateAreNoUpdate) {
    TempDir install;
    ASSERT_TRUE(write_install_record(install.path(), record_from("ranges,lastmod")));
    publish("v1.7z");
    InstallRecord record = *read_install_record(install.path()).value();
    EXPECT_EQ(probe_for_update(record, trusting_test_ca(), JobControl()).change, ArchiveChange::Changed);
    UpdateNotice notice = check_for_update(install.path(), trusting_test_ca(), JobControl());
    EXPECT_EQ(notice.change, ArchiveChange::Same);
    EXPECT_EQ(notice.download_size, 0u);
}

TEST_F(UpdateCheckTest, ACancelledCheckEndsWithoutAnAnswer) {
    TempDir install;
    InstallRecord record = record_from("ranges,etag");
    record.origin.url = server_.url("/stallhead");
    ASSERT_TRUE(write_install_record(install.path(), record));
    UpdateCheck check = start_update_check(install.path(), trusting_test_ca());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(check.running());
    const auto cancelled = std::chrono::steady_clock::now();
    check.cancel();
    for (int i = 0; i < 200 && check.running(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(check.running());
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 4s);
    EXPECT_FALSE(check.poll());
}

// A check whose thread cannot start is an Unknown answer at once, and the
// warning says why.
TEST(UpdateCheckDeathTest, ACheckWhoseThreadCannotStartIsUnknown) {
    use_fresh_death_test_processes();
    TempDir install;
    EXPECT_EXIT(
        {
            LogCapture log("launcher::install");
            UpdateCheck check =
                with_thread_starts_refused([&] { return start_update_check(install.path(), trusting_test_ca()); });
            const bool ended = !check.running();
            const std::optional<UpdateNotice> notice = check.poll();
            for (const std::string& line : log.lines()) std::fprintf(stderr, "%s\n", line.c_str());
            std::_Exit(ended && notice && notice->change == ArchiveChange::Unknown ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "warning cannot start the update check: cannot start a thread: Resource temporarily unavailable");
}

}  // namespace

}  // namespace launcher
