// One ranged part of the archive against the scripted HTTPS server, into
// either destination: the bytes asked for land where they belong, and every
// answer that does not fit fails the same way (the same words, the same
// kind) whether the part goes into memory or into a file.
#include <gtest/gtest.h>

#include "base/platform.h"
#include "net/archive_probe.h"
#include "net/ranged_part.h"
#include "support/installer_support.h"

namespace launcher {

namespace {

using namespace installer_test;

enum class Into { Memory, File };

struct Outcome {
    Result<> result;
    std::string bytes;  // what the destination holds at the part's place
    std::uint64_t heard = 0;  // the sizes the file's writes reported
};

class RangedPartTest : public ::testing::Test {
protected:
    static constexpr ByteRange ASKED{100000, 199999};

    void SetUp() override { write_file(server_.www() / "client.7z", contents_); }

    // The archive as its URL with `options` serves it, in the version the
    // server names for it.
    RemoteArchive archive(const std::string& options) const {
        const std::string ranged = server_.url("/file/ranges,etag/client.7z");
        ProbeSink probe(ranged);
        EXPECT_TRUE(fetch(probe_request(ranged, trusting_test_ca()), probe, JobControl()));
        EXPECT_TRUE(probe.archive());
        return RemoteArchive{server_.url("/file/" + options + "/client.7z"), contents_.size(),
                             probe.archive() ? probe.archive()->validator : std::string()};
    }

    Outcome fetch_part(const RemoteArchive& remote, Into into) const {
        const HttpsRequest request = range_request(remote, ASKED, trusting_test_ca());
        Outcome outcome;
        if (into == Into::Memory) {
            std::vector<std::uint8_t> memory;
            RangedPartSink sink(remote, ASKED, memory);
            outcome.result = fetch(request, sink, JobControl());
            outcome.bytes.assign(memory.begin(), memory.end());
            return outcome;
        }
        const fs::path path = dir_ / "parts";
        auto file = platform::create_for_writing(path);
        EXPECT_TRUE(file) << file.error().chain();
        {
            RangedPartSink sink(remote, ASKED, *file, path, [&](std::uint64_t n) { outcome.heard += n; });
            outcome.result = fetch(request, sink, JobControl());
        }
        file->close();
        const std::string held = read_file(path);
        // Nothing lies before the part but the hole it was written past.
        EXPECT_EQ(held.substr(0, ASKED.first), std::string(std::min<std::size_t>(held.size(), ASKED.first), '\0'));
        if (held.size() > ASKED.first) outcome.bytes = held.substr(ASKED.first);
        return outcome;
    }

    const std::string contents_ = pattern_bytes(300000, 9);
    ScriptedServer server_;
    TempDir dir_;
};

TEST_F(RangedPartTest, ThePartLandsAtItsPlaceAndEveryMisfitFailsAlikeInBothDestinations) {
    const std::string part = contents_.substr(ASKED.first, *ASKED.last - ASKED.first + 1);
    struct Case {
        const char* name;
        std::string options;
        std::string failure;  // the chain; "{}" is the URL; empty: the part arrives
        ErrorKind kind;
    };
    const Case cases[] = {
        {"the part asked for", "ranges,etag", "", ErrorKind::Other},
        {"a body cut short is a lost connection", "ranges,etag,shortby=1000",
         "download incomplete: got 99000 of 100000 bytes", ErrorKind::ConnectionLost},
        {"a body longer than the range", "ranges,etag,longby=1000", "the server sent more than the range asked for",
         ErrorKind::Other},
        {"the whole archive in place of the part", "etag", "the archive at {} changed while it was being read",
         ErrorKind::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RemoteArchive remote = archive(c.options);
        for (Into into : {Into::Memory, Into::File}) {
            SCOPED_TRACE(into == Into::Memory ? "into memory" : "into a file");
            const Outcome outcome = fetch_part(remote, into);
            if (c.failure.empty()) {
                ASSERT_TRUE(outcome.result) << outcome.result.error().chain();
                EXPECT_EQ(outcome.bytes, part);
                if (into == Into::File) {
                    EXPECT_EQ(outcome.heard, part.size());
                }
                continue;
            }
            ASSERT_FALSE(outcome.result);
            std::string failure = c.failure;
            if (auto at = failure.find("{}"); at != std::string::npos) failure.replace(at, 2, remote.url);
            EXPECT_EQ(outcome.result.error().chain(), failure);
            EXPECT_EQ(outcome.result.error().kind(), c.kind);
            // What came before the misfit is the archive's own.
            EXPECT_EQ(outcome.bytes, part.substr(0, outcome.bytes.size()));
        }
    }
}

}  // namespace

}  // namespace launcher
