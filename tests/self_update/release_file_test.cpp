// The release file: what the signer writes is what the launcher reads, and
// every file that is unsigned, signed by another key, changed after signing
// or out of bounds is refused with its reason; the versions' order; and
// launcher-cli sign-release reading the passphrase from a file or a pipe.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fmt/format.h>

#include "self_update/keys.h"
#include "self_update/release_file.h"
#include "support/installer_support.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

using self_update_test::make_test_key;
using self_update_test::TestKey;

// The span only borrows the characters, so the text behind it must outlive every use. A temporary
// string is fine within the one call that reads it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Size and digest both come from the same contents, so they always agree. The version is
// dereferenced without a check, so callers must pass one that parses.
ReleaseEntry entry(std::string_view version, std::string url, std::string_view contents) {
    return ReleaseEntry{*LauncherVersion::parse(version), std::move(url), contents.size(), sha256_of(bytes_of(contents))};
}

// The contents differ in length on purpose: "linux bytes" is 11 bytes and "windows bytes" is 13,
// so an edit of "size":11 in the payload hits the Linux entry alone.
Release two_platforms() {
    Release release;
    release.platforms.emplace(WINDOWS_PLATFORM, entry("0.2.0", "https://127.0.0.1:1/launcher.exe", "windows bytes"));
    release.platforms.emplace(LINUX_PLATFORM, entry("0.2.0", "https://127.0.0.1:1/launcher", "linux bytes"));
    return release;
}

// A payload line signed by `key`, as the signer would write it.
std::string signed_text(const std::string& payload, const TestKey& key) {
    // The signature covers the payload's bytes exactly, and nothing is put between the two, so the
    // payload must bring its own line end for the signature to stand on its own line.
    return fmt::format("{}signature {}\n", payload, to_hex(key.signer.sign(bytes_of(payload))));
}

class ReleaseFileTest : public ::testing::Test {
protected:
    // Both keys are made once and shared by the suite's tests, which only read them. The folder is
    // made first and kept until teardown, because the sign-release test still passes the key and
    // passphrase files by path.
    static void SetUpTestSuite() {
        keys_ = new TempDir();
        operator_key_ = new TestKey(make_test_key(keys_->path(), "operator"));
        other_key_ = new TestKey(make_test_key(keys_->path(), "other"));
    }
    static void TearDownTestSuite() {
        delete operator_key_;
        delete other_key_;
        delete keys_;
    }
    static TempDir* keys_;
    static TestKey* operator_key_;
    static TestKey* other_key_;
};
TempDir* ReleaseFileTest::keys_ = nullptr;
TestKey* ReleaseFileTest::operator_key_ = nullptr;
TestKey* ReleaseFileTest::other_key_ = nullptr;

TEST_F(ReleaseFileTest, WhatTheSignerWritesReadsBackEntryByEntry) {
    const Release release = two_platforms();
    const std::string file = signed_release_file(release, operator_key_->signer);
    auto read = read_release_file(file, operator_key_->signer.public_key);
    ASSERT_TRUE(read) << read.error().text;
    // With the counts equal and each written name looked up below, a platform that was lost or
    // added shows up.
    ASSERT_EQ(read->platforms.size(), 2u);
    for (const auto& [name, written] : release.platforms) {
        const ReleaseEntry& got = read->platforms.at(name);
        EXPECT_EQ(got.version, written.version);
        EXPECT_EQ(got.url, written.url);
        EXPECT_EQ(got.size, written.size);
        EXPECT_EQ(got.sha256, written.sha256);
    }
}

TEST_F(ReleaseFileTest, RefusesWhatIsNotTheOperatorsSignedWord) {
    const std::string payload = release_payload(two_platforms());
    // The edit comes after signing. The payload stands first in the text, so the first "0.2.0"
    // lies inside it, and "9.2.0" is still a well-formed version: only the signature can give the
    // change away.
    auto changed_byte = [&] {
        std::string text = signed_text(payload, *operator_key_);
        text[text.find("0.2.0")] = '9';
        return text;
    };
    auto with_payload = [&](std::string edited) { return signed_text(edited, *operator_key_); };
    // Edits the payload first and signs it afterwards, so the signature holds and the refusal has
    // to come from the content. Only the first match is changed. If the text is not found, replace
    // throws std::out_of_range, so a changed payload layout cannot quietly turn a case into a test
    // of nothing.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string edited = payload;
        edited.replace(edited.find(from), from.size(), to);
        return with_payload(edited);
    };
    struct Case {
        const char* name;
        std::string file;
        ReleaseRefusal refusal;
        const char* text;
    };
    // The oversized file is one byte over the limit and also unsigned, so expecting TooLarge pins
    // that size is judged before the signature. The plain http case includes the closing quote to
    // pass over the Windows URL, which goes on with ".exe". The digest case puts two extra
    // characters in front, giving a wrong length.
    const Case cases[] = {
        {"other key", signed_text(payload, *other_key_), ReleaseRefusal::BadSignature, "signed by another key"},
        {"changed byte", changed_byte(), ReleaseRefusal::BadSignature, "changed after it was signed"},
        {"unsigned", payload, ReleaseRefusal::Unsigned, "not signed"},
        {"short signature", payload + "signature abcd\n", ReleaseRefusal::Unsigned, "not 128 hex digits"},
        {"too large", std::string(MAX_RELEASE_FILE_SIZE + 1, ' '), ReleaseRefusal::TooLarge, "more than"},
        {"not JSON", with_payload("launcher 0.2.0\n"), ReleaseRefusal::Malformed, "no JSON object"},
        {"other format", replaced("\"launcher_release\":1", "\"launcher_release\":2"), ReleaseRefusal::Malformed,
         "launcher_release"},
        {"key twice", replaced("\"version\":\"0.2.0\"", "\"version\":\"0.2.0\",\"version\":\"9.0.0\""),
         ReleaseRefusal::Malformed, "a key twice"},
        {"bad version", replaced("\"version\":\"0.2.0\"", "\"version\":\"0.2.x\""), ReleaseRefusal::Malformed,
         "a version that is not"},
        {"plain http", replaced("https://127.0.0.1:1/launcher\"", "http://127.0.0.1:1/launcher\""),
         ReleaseRefusal::Malformed, "no https URL"},
        {"empty file", replaced("\"size\":11", "\"size\":0"), ReleaseRefusal::Malformed, "a size out of bounds"},
        {"huge file", replaced("\"size\":11", fmt::format("\"size\":{}", MAX_LAUNCHER_SIZE + 1)),
         ReleaseRefusal::Malformed, "a size out of bounds"},
        {"short digest", replaced("\"sha256\":\"", "\"sha256\":\"00"), ReleaseRefusal::Malformed, "no SHA-256"},
    };
    for (const Case& c : cases) {
        auto read = read_release_file(c.file, operator_key_->signer.public_key);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().refusal, c.refusal) << c.name;
        // Only a fragment of the reason is matched, so the rest of the wording may change freely.
        EXPECT_NE(read.error().text.find(c.text), std::string::npos) << c.name << ": " << read.error().text;
    }
}

TEST(LauncherVersionTest, ComparesNumberByNumber) {
    struct Case {
        const char* older;
        const char* newer;
    };
    // Compared as text, "0.10" would sort before "0.9" and "10" before "9.9.9"; these pairs hold
    // only when each part is compared as a number.
    const Case cases[] = {{"0.1.0", "0.2.0"}, {"0.9", "0.10"}, {"1", "1.0.1"}, {"0.1.9", "0.2"}, {"9.9.9", "10"}};
    for (const Case& c : cases) {
        EXPECT_LT(*LauncherVersion::parse(c.older), *LauncherVersion::parse(c.newer)) << c.older << " < " << c.newer;
    }
    // A part left out counts as zero.
    EXPECT_EQ(*LauncherVersion::parse("1.2"), *LauncherVersion::parse("1.2.0"));
    for (const char* bad : {"", "1.", ".1", "1..2", "v1", "1.2.3.4.5", "1234567890", "1.-2"})
        EXPECT_FALSE(LauncherVersion::parse(bad)) << bad;
}

TEST_F(ReleaseFileTest, SignReleaseReadsThePassphraseFromAFileOrAPipeOnly) {
    using installer_test::quote;
    using installer_test::run;
    TempDir dir;
    // The commands below go through a shell, which provides the pipes and redirections, so each
    // path is quoted.
    const std::string cli = quote(std::filesystem::path(TEST_BINARY_DIR) / "bin" / "launcher-cli");
    installer_test::write_tree(dir.path(), {{"launcher.exe", "MZ windows launcher"}, {"launcher", "linux launcher"}});
    const std::string common = fmt::format(
        " sign-release --key {} --version 0.2.0 --out {} windows-x86_64={}=https://127.0.0.1:1/launcher.exe"
        " linux-x86_64={}=https://127.0.0.1:1/launcher",
        quote(operator_key_->key_file), quote(dir / "release.txt"), quote(dir / "launcher.exe"), quote(dir / "launcher"));
    // This is the path of the passphrase file, not the signing key, which is already in the common
    // arguments.
    const std::string key = quote(operator_key_->passphrase_file);

    struct Case {
        const char* name;
        std::string command;
        bool signs;
    };
    // A lone "-" takes the passphrase from standard input. The case without the option gets
    // /dev/null there, so it cannot wait on the test's own input. In a pipeline the shell reports
    // the last command's status, here that of launcher-cli.
    const Case cases[] = {
        {"passphrase file", cli + common + " --passphrase-file " + key, true},
        {"passphrase pipe", "cat " + key + " | " + cli + common + " --passphrase-file -", true},
        {"no passphrase", cli + common + " </dev/null", false},
        {"wrong passphrase", "echo wrong | " + cli + common + " --passphrase-file -", false},
    };
    for (const Case& c : cases) {
        // Without this, the file from an earlier signing case would still be there when a refused
        // case checks that none was written. Removing a file that does not exist is no error.
        std::filesystem::remove(dir / "release.txt");
        std::string said;
        EXPECT_EQ(run(c.command, &said), c.signs) << c.name << ": " << said;
        EXPECT_EQ(std::filesystem::exists(dir / "release.txt"), c.signs) << c.name;
        if (!c.signs) continue;
        std::string output;
        ASSERT_TRUE(run("cat " + quote(dir / "release.txt"), &output));
        auto read = read_release_file(output, operator_key_->signer.public_key);
        ASSERT_TRUE(read) << c.name << ": " << read.error().text;
        // The digest is checked for one platform and the size for the other. The two programs
        // differ in both (19 and 14 bytes), so swapped entries would fail. The texts must match
        // those written to the folder above.
        EXPECT_EQ(read->platforms.at(std::string(WINDOWS_PLATFORM)).sha256, sha256_of(bytes_of("MZ windows launcher")));
        EXPECT_EQ(read->platforms.at(std::string(LINUX_PLATFORM)).size, std::string("linux launcher").size());
    }
}

}  // namespace
}  // namespace launcher
