#include "settings/launch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/bytes.h"
#include "support/temp_dir.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;

// Waits for a file that a started program writes.
std::string wait_for_file(const fs::path& path) {
    // Up to 500 tries 10 ms apart, about five seconds, after which the placeholder text makes the
    // comparison fail instead of hanging.
    for (int i = 0; i < 500; ++i) {
        // The shell's redirection creates the file empty before printf fills it, so existence
        // alone is not enough; the short sleep lets the write finish.
        if (fs::exists(path) && fs::file_size(path) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return read_file(path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "(never written)";
}

void write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

class LaunchTest : public ::testing::Test {
protected:
    TempDir root;
    fs::path record = root / "record.txt";
};

TEST_F(LaunchTest, StartsTheGameInItsOwnFolderWithExactlyOneArgument) {
    fs::path exe = root / "game/system/l2.exe";
    // printf reuses its format for each argument, giving folder|count|argument| in the record.
    write_script(exe, "printf '%s|' \"$PWD\" \"$#\" \"$@\" > " + record.string() + "\n");
    EXPECT_EQ(launch_game_exe(exe, "198.51.100.20"), std::nullopt);
    EXPECT_EQ(wait_for_file(record), (root / "game/system").string() + "|1|IP=198.51.100.20|");
}

TEST_F(LaunchTest, WindowsProgramsStartThroughWineFromThePath) {
    fs::path bin = root / "bin";
    write_script(bin / "wine", "printf '%s|' \"$PWD\" \"$@\" > " + record.string() + "\n");
    // The fake wine comes first in PATH, so it is found before an installed one.
    ScopedEnv path("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str());
    fs::path exe = root / "Spiel \xC3\xBC/system/l2.exe";
    // The length is given because the last of the four bytes is a NUL.
    write_file(exe, std::string("MZ\x90\x00", 4));
    EXPECT_EQ(launch_game_exe(exe, "203.0.113.7"), std::nullopt);
    EXPECT_EQ(wait_for_file(record), (root / "Spiel \xC3\xBC/system").string() + "|" + exe.string() + "|IP=203.0.113.7|");
}

TEST_F(LaunchTest, FailureTexts) {
    fs::create_directories(root / "folder/system/l2.exe");
    // Without MZ at the start it is run directly, not through Wine, and having no execute
    // permission it gives error 13.
    write_file(root / "not-executable/system/l2.exe", "plain text, no program");
    struct Case {
        std::optional<fs::path> exe;
        std::string expected;
    };
    const Case cases[] = {
        {std::nullopt, "Game executable not found \u2014 try reinstalling."},
        {root / "gone/system/l2.exe", "game executable not found at " + (root / "gone/system/l2.exe").string()},
        {root / "folder/system/l2.exe", "game executable not found at " + (root / "folder/system/l2.exe").string()},
        {root / "not-executable/system/l2.exe",
         "failed to start " + (root / "not-executable/system/l2.exe").string() + ": Permission denied (os error 13)"},
    };
    for (const auto& c : cases) EXPECT_EQ(launch_game_exe(c.exe, "198.51.100.20"), c.expected);
}

// Without Wine the player reads why a file that is there does not start.
TEST_F(LaunchTest, MissingWineSaysTheGameNeedsWine) {
    // The only folder in PATH is never created, so no wine can be found.
    ScopedEnv path("PATH", (root / "empty-bin").c_str());
    fs::path exe = root / "system/l2.exe";
    write_file(exe, "MZ");
    EXPECT_EQ(launch_game_exe(exe, "198.51.100.20"),
              "failed to start " + exe.string() +
                  ": the game is a Windows program and needs Wine to run on Linux; install Wine (the wine package) "
                  "and try again");
}

TEST_F(LaunchTest, NonUnicodePathsStartIntactAndShowLossily) {
    fs::path exe = root / "g\xff/system/l2.exe";
    write_script(exe, "printf '%s' \"$PWD\" > " + record.string() + "\n");
    EXPECT_EQ(launch_game_exe(exe, "198.51.100.20"), std::nullopt);
    EXPECT_EQ(wait_for_file(record), (root / "g\xff/system").string());
    // With the file gone the same path yields an error text, where the byte FF appears as the
    // replacement character EF BF BD.
    fs::remove(exe);
    EXPECT_EQ(launch_game_exe(exe, "1.2.3.4"),
              "game executable not found at " + root.path().string() + "/g\xEF\xBF\xBD/system/l2.exe");
}

TEST(FormatBytes, Cases) {
    struct Case {
        std::uint64_t n;
        const char* text;
    };
    // The unit is chosen before rounding: 1048575 is below 1 MB, so it shows as 1024.0 KB. TB is
    // the largest unit, so 2^51 bytes become 2048.0 TB.
    const Case cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1280, "1.2 KB"},  // 1.25 exactly: the tie rounds to even
        {1536, "1.5 KB"},
        {1792, "1.8 KB"},  // 1.75 exactly: the tie rounds to even
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {12'900'000, "12.3 MB"},
        {5ull << 40, "5.0 TB"},
        {1ull << 51, "2048.0 TB"},
        {UINT64_MAX, "16777216.0 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
}

}  // namespace

}  // namespace launcher
