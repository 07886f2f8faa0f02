// launcher-cli unpack against archives a breaking tester writes by hand:
// headers that claim more than the archive holds, sizes that wrap, LZMA2
// streams of tiny chunks, names the system cannot hold or that carry control
// characters, and a 7-Zip archive with more straddling files than a small
// open-file limit. Each runs in a child process, so that its peak memory is
// its own (wait4's ru_maxrss) and a crash is an exit status, not the suite's
// end.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/installer_support.h"

namespace launcher {
namespace {

using namespace installer_test;

struct CliRun {
    int status = -1;
    std::uint64_t peak_kib = 0;
    std::string output;  // standard output and error
};

// launcher-cli with `args`, its open files limited to `max_files` when set.
CliRun run_cli(const std::vector<std::string>& args, std::optional<rlim_t> max_files = {}) {
    TempDir out;
    std::vector<std::string> argv{LAUNCHER_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = fork();
    if (pid == 0) {
        freopen((out / "output").c_str(), "w", stdout);
        dup2(fileno(stdout), fileno(stderr));
        if (max_files) {
            struct rlimit limit {*max_files, *max_files};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        std::vector<char*> raw;
        for (auto& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        setenv("NO_COLOR", "1", 1);
        execv(raw[0], raw.data());
        _exit(127);
    }
    CliRun run;
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) == pid) {
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.peak_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
    }
    run.output = read_file(out / "output");
    return run;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr std::uint64_t KiB_PER_MiB = 1024;

struct HostileCase {
    const char* name;
    std::string spec;        // for write_7z.py
    int status;              // launcher-cli's exit status
    std::string says;        // in its output ("{dir}" stands for the install folder)
    std::uint64_t peak_mib;  // its peak memory at most (what the claims would cost is far more)
};

// The counts each need a byte per item at most in the packed header, which
// 7-Zip's LZMA2 packs into a few KiB; taken as claimed they would cost 16
// bytes per pack stream (320 MB), some 270 per folder (1.3 GB), 40 per chunk
// (200 MB) and a decoder per segment.
std::vector<HostileCase> hostile_cases() {
    const std::string deep = std::string(200, 'a') + "/" + [] {
        std::string s;
        for (int i = 0; i < 24; ++i) s += std::string(200, 'b') + "/";
        return s;
    }() + "file.txt";
    return {
        {"PackStreamsPastTheArchive", R"({"header": "packed", "claim": {"pack_streams": 20000000}})", 1,
         "cannot open {archive}: the archive's header claims 20000000 pack streams, more than its size can hold", 64},
        {"PackedHeaderPastItsSize", R"({"header": "packed", "claim": {"pack_streams": 100000000}})", 1,
         "the archive's header claims to unpack 100000012 bytes from ", 64},
        {"FoldersPastTheArchive", R"({"header": "packed", "claim": {"folders": 5000000}})", 1,
         "cannot open {archive}: the archive's header claims 5000000 folders, more than its size can hold", 64},
        {"SizesThatWrap", R"({"coder": "copy", "solid": false, "entries": [
            {"name": "a.bin", "kind": "file", "size": 1100000, "claimed_size": 9223372036854775808},
            {"name": "b.bin", "kind": "file", "size": 4096, "claimed_size": 9223372036854779904}]})", 1,
         "cannot open {archive}: damaged archive header: the folders' sizes add up past 2^64 bytes", 64},
        {"OneByteStoredChunks", R"({"coder": "lzma2", "chunks": {"kind": "stored", "size": 1},
            "entries": [{"name": "big.bin", "kind": "file", "size": 5000000}]})", 0, R"({"event":"Done"})", 64},
        {"SixtyFourByteSegments", R"({"coder": "lzma2", "chunks": {"kind": "reset", "size": 64},
            "entries": [{"name": "big.bin", "kind": "file", "size": 12800000, "fill": "level mesh texture "}]})", 0,
         R"({"event":"Done"})", 96},
        {"PathLongerThanTheSystemAllows",
         R"({"coder": "copy", "entries": [{"name": ")" + deep + R"(", "kind": "file", "text": "deep"}]})", 1,
         "unpacking failed: cannot create {dir}/" + deep.substr(0, deep.rfind('/')) +
             ": File name too long (os error 36)",
         64},
    };
}

class HostileArchive : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileArchive, EndsCleanlyWithinItsMemory) {
    const HostileCase& c = GetParam();
    TempDir dir;
    write_7z(c.spec, dir / "hostile.7z");
    ASSERT_TRUE(fs::exists(dir / "hostile.7z"));
    const fs::path install = dir / "install";
    CliRun result = run_cli({"unpack", "--json", "--threads", "4", (dir / "hostile.7z").string(), install.string()});
    std::string says = c.says;
    if (auto at = says.find("{dir}"); at != std::string::npos) says.replace(at, 5, install.string());
    if (auto at = says.find("{archive}"); at != std::string::npos) says.replace(at, 9, (dir / "hostile.7z").string());
    EXPECT_EQ(result.status, c.status) << result.output;
    EXPECT_TRUE(has(result.output, says)) << says << "\n" << result.output.substr(0, 4000);
    EXPECT_LE(result.peak_kib, c.peak_mib * KiB_PER_MiB) << result.peak_kib << " KiB";
    if (c.status != 0) {
        // Nothing was written: the refusal came before the first byte.
        EXPECT_FALSE(fs::exists(install / "a.bin"));
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, HostileArchive, ::testing::ValuesIn(hostile_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostileArchive, TinyChunksUnpackToTheirBytesInFewParts) {
    TempDir dir;
    write_7z(R"({"coder": "lzma2", "chunks": {"kind": "reset", "size": 64},
        "entries": [{"name": "big.bin", "kind": "file", "size": 3000000, "fill": "level mesh texture "},
                    {"name": "tail.bin", "kind": "file", "size": 1000, "fill": "tail "}]})",
             dir / "tiny.7z");
    CliRun check = run_cli({"check", "--json", (dir / "tiny.7z").string()});
    // 46,891 dictionary resets, joined into parts of at least 1 MiB.
    EXPECT_TRUE(has(check.output, R"("segments": 3)")) << check.output;
    CliRun result = run_cli({"unpack", "--json", (dir / "tiny.7z").string(), (dir / "install").string()});
    ASSERT_EQ(result.status, 0) << result.output;
    std::string fill;
    while (fill.size() < 3000000) fill += "level mesh texture ";
    EXPECT_EQ(read_file(dir / "install" / "big.bin"), fill.substr(0, 3000000));
    EXPECT_EQ(fs::file_size(dir / "install" / "tail.bin"), 1000u);
}

TEST(HostileArchive, ControlCharactersNeverReachTheLogRaw) {
    TempDir dir;
    // One for each kind of warning: a name Windows cannot hold, a link, an
    // entry a later one replaces (C1 controls and a line separator, which
    // Windows can hold).
    write_7z(R"({"coder": "copy", "entries": [
        {"name": "system/empty\nini", "kind": "file", "text": "x"},
        {"name": "note\u001b[31m.txt", "kind": "file", "text": "y"},
        {"name": "link\u0085\u2028name", "kind": "link", "target": "/etc"},
        {"name": "dup\u009b31m.txt", "kind": "file", "text": "first"},
        {"name": "dup\u009b31m.txt", "kind": "file", "text": "second"},
        {"name": "ok.txt", "kind": "file", "text": "ok"}]})",
             dir / "names.7z");
    CliRun result = run_cli({"unpack", "--json", (dir / "names.7z").string(), (dir / "install").string()});
    ASSERT_EQ(result.status, 0) << result.output;
    for (const char* line : {"skipping entry whose name Windows cannot hold: system/empty\\nini\n",
                             "skipping entry whose name Windows cannot hold: note\\x1b[31m.txt\n",
                             "skipping link entry: link\\u{85}\\u{2028}name\n",
                             "skipping entry that a later entry of the same name replaces: dup\\u{9b}31m.txt\n"}) {
        EXPECT_TRUE(has(result.output, line)) << line << "\n" << result.output;
    }
    for (const char* raw : {"\x1b", "\nini", "\xC2\x85", "\xC2\x9B", "\xE2\x80\xA8"}) {
        EXPECT_FALSE(has(result.output, raw)) << result.output;
    }
    CliRun check = run_cli({"check", (dir / "names.7z").string()});
    EXPECT_TRUE(has(check.output, "skipped: system/empty\\nini (")) << check.output;
    EXPECT_FALSE(has(check.output, "\x1b")) << check.output;
}

// 7-Zip on six threads at -mx1 restarts the dictionary every MiB; files of
// 1.3 MiB cross nearly every such border. More of them than the limit allows
// open files must not matter: each decoding thread holds one file open.
TEST(HostileArchive, StraddlingFilesPastTheOpenFileLimit) {
    TempDir dir;
    std::string text;
    for (int i = 0; text.size() < 1300000; ++i) text += fmt::format("mesh {} texture {} shader\n", i, i * 7 % 1000);
    std::map<std::string, std::string> files;
    for (int i = 0; i < 300; ++i) files[fmt::format("pack{:02}/part{:03}.dat", i / 50, i)] = fmt::format("{:06}", i) + text;
    write_tree(dir / "source", files);
    make_7z(dir / "source", dir / "client.7z", "-mx1 -mmt=6");
    CliRun check = run_cli({"check", "--json", (dir / "client.7z").string()});
    ASSERT_EQ(check.status, 1) << check.output;  // no game in it
    auto at = check.output.find(R"("parallel_tasks":)");
    ASSERT_NE(at, std::string::npos) << check.output;
    EXPECT_GT(std::stoul(check.output.substr(at + 17)), 256u) << check.output;

    CliRun result = run_cli({"unpack", "--json", (dir / "client.7z").string(), (dir / "install").string()}, 256);
    ASSERT_EQ(result.status, 0) << result.output.substr(result.output.size() > 2000 ? result.output.size() - 2000 : 0);
    EXPECT_EQ(read_tree(dir / "install"), read_tree(dir / "source"));
}

}  // namespace
}  // namespace launcher
