// The probe of the archive's first bytes against the scripted HTTPS server:
// what each answer is (a range of one version, none, one cut short or too
// long), the start it brings, the range it asks for, and a whole body handed
// on to the sink that takes it.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "net/archive_probe.h"
#include "support/installer_support.h"

namespace launcher {

namespace {

using namespace installer_test;

// Keeps what it is given.
class BodySink final : public TransferSink {
public:
    std::optional<long> status, refused_status;
    std::string body;
    bool ended = false;
    Result<> begin(const ResponseHead& head) override {
        status = head.status;
        return {};
    }
    Result<> bytes(std::span<const char> data) override {
        body.append(data.data(), data.size());
        return {};
    }
    Result<> tick() override { return {}; }
    Result<> end() override {
        ended = true;
        return {};
    }
    void refused(const ResponseHead& head) override { refused_status = head.status; }
};

class ArchiveProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(server_.www() / "client.7z", pattern_bytes(300000, 7));
        write_file(server_.www() / "tiny.7z", pattern_bytes(10, 8));
        write_file(server_.www() / "empty.7z", "");
    }
    std::string url(const std::string& options, const std::string& name) const {
        return server_.url("/file/" + options + "/" + name);
    }
    // The range of the next response the server logs for `name` after the
    // `before` it had (one the client cut short is logged once the server
    // sees that).
    std::string next_range(const std::string& name, std::size_t before) const {
        for (int i = 0; i < 200; ++i) {
            auto responses = server_.responses(name);
            if (responses.size() > before) return responses[before].range;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return "no response";
    }

    ScriptedServer server_;
};

TEST_F(ArchiveProbeTest, EachAnswerSaysWhetherTheArchiveCanBeReadByRanges) {
    struct Case {
        const char* name;
        std::string file, options;
        ProbeAnswer answer;
        std::optional<bool> complete;  // none: as the body's pieces happen to arrive
        ValidatorKind validator;
        std::string failure;  // the transfer's error; empty when it succeeds
    };
    const Case cases[] = {
        {"a range of one version by its ETag", "client.7z", "ranges,etag", ProbeAnswer::Range, true,
         ValidatorKind::StrongEtag, ""},
        {"by its date", "client.7z", "ranges,lastmod", ProbeAnswer::Range, true, ValidatorKind::LastModified, ""},
        {"all of an archive shorter than the range", "tiny.7z", "ranges,etag", ProbeAnswer::Range, true,
         ValidatorKind::StrongEtag, ""},
        {"a weak ETag names no version", "client.7z", "ranges,weaketag", ProbeAnswer::NoVersion, false,
         ValidatorKind::None, ""},
        {"no validator", "client.7z", "ranges", ProbeAnswer::NoVersion, false, ValidatorKind::None, ""},
        {"no ranges: stopped at the head", "client.7z", "etag", ProbeAnswer::NotARange, false,
         ValidatorKind::StrongEtag, "HTTP status 200 where a range was asked for"},
        {"a start cut short", "client.7z", "ranges,etag,shortby=10", ProbeAnswer::Range, false,
         ValidatorKind::StrongEtag, ""},
        {"a start longer than the range", "client.7z", "ranges,etag,longby=10", ProbeAnswer::Range, std::nullopt,
         ValidatorKind::StrongEtag, "the server sent more than the range asked for"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string at = url(c.options, c.file);
        ProbeSink probe(at);
        const std::size_t before = server_.responses(c.file).size();
        auto fetched = fetch(probe_request(at, trusting_test_ca()), probe, JobControl());
        if (c.failure.empty()) {
            EXPECT_TRUE(fetched) << fetched.error().chain();
        } else {
            ASSERT_FALSE(fetched);
            EXPECT_EQ(fetched.error().chain(), c.failure);
        }
        ASSERT_TRUE(probe.head());
        EXPECT_FALSE(probe.passed_on());
        EXPECT_EQ(probe.answer(), c.answer);
        if (c.complete) {
            EXPECT_EQ(probe.complete(), *c.complete);
        }
        EXPECT_EQ(probe.validator().kind, c.validator);
        EXPECT_EQ(next_range(c.file, before), "bytes=0-31");
        if (c.answer == ProbeAnswer::Range) {
            const std::string bytes = read_file(server_.www() / c.file);
            ASSERT_TRUE(probe.archive());
            EXPECT_EQ(*probe.archive(), (RemoteArchive{at, bytes.size(), probe.validator().value}));
            if (probe.complete()) {
                const std::string start(probe.start().begin(), probe.start().end());
                EXPECT_EQ(start, bytes.substr(0, PROBE_SIZE));
            }
        } else {
            EXPECT_FALSE(probe.archive());
        }
    }
}

TEST_F(ArchiveProbeTest, AWholeBodyAndARefusalGoOnToTheSinkThatTakesThem) {
    // A server without ranges: the whole archive, in full, to the sink.
    BodySink whole;
    ProbeSink probe(url("etag", "client.7z"), &whole);
    auto fetched = fetch(probe_request(url("etag", "client.7z"), trusting_test_ca()), probe, JobControl());
    ASSERT_TRUE(fetched) << fetched.error().chain();
    EXPECT_TRUE(probe.passed_on());
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, read_file(server_.www() / "client.7z"));
    EXPECT_TRUE(whole.ended);
    EXPECT_TRUE(probe.start().empty());

    // A range past an empty archive's end.
    BodySink refused;
    ProbeSink empty(url("ranges,etag", "empty.7z"), &refused);
    EXPECT_FALSE(fetch(probe_request(url("ranges,etag", "empty.7z"), trusting_test_ca()), empty, JobControl()));
    EXPECT_FALSE(empty.head());
    EXPECT_EQ(empty.refused_status(), 416);
    EXPECT_EQ(refused.refused_status, 416);
    EXPECT_FALSE(refused.status) << "a refusal has no body";
}

}  // namespace

}  // namespace launcher
