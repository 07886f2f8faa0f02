/*
 * Drives the settings code against a throwaway folder tree and compares either the values it
 * returns or the exact bytes it leaves on disk. The fixture points the user folders into a fresh
 * temporary root, so load_config and save_config, which take no path, work on a launcher.json
 * below it. Tests seed that file with write_file or an earlier save, make the call, then look at
 * the result, the file, its folder or the captured log. The parse functions are fed text directly.
 * One test forks a child and kills it while it saves, which is why the POSIX signal and wait
 * headers are needed.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "settings/config.h"
#include "settings/locations.h"
#include "settings/speed_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace launcher {

namespace {

// Members initialise in declaration order: root must come first because the other three are built
// from it. Destruction runs the other way, so folders goes while root still exists.
class ConfigTest : public ::testing::Test {
protected:
    TempDir root;
    FakeUserFolders folders{root.path()};
    fs::path settings = root / "config/quorvel/config/launcher.json";
    fs::path default_dir = root / "home/quorvel";
};

// The speed limit lives in its own file beside launcher.json, which it
// leaves as it was; anything but the launcher's own form is no limit.
TEST_F(ConfigTest, TheSpeedLimitKeepsAFileOfItsOwn) {
    const LauncherConfig config{root / "games/quorvel", std::nullopt};
    ASSERT_TRUE(save_config(config));
    // A snapshot of the bytes, compared again after the speed limit is saved. Comparing text
    // catches even a rewrite that would load as the same config.
    const std::string written = read_file(settings);
    EXPECT_EQ(load_speed_limit(), 0u) << "no file, no limit";
    ASSERT_TRUE(save_speed_limit(4 * 1024 * 1024));
    EXPECT_EQ(load_speed_limit(), 4u * 1024 * 1024);
    // 4 * 1024 * 1024 is 4194304, written as a plain number of bytes. The file ends at the closing
    // brace, without a newline.
    EXPECT_EQ(read_file(config_dir() / SPEED_LIMIT_FILE), "{\n  \"bytes_per_second\": 4194304\n}");
    EXPECT_EQ(read_file(settings), written) << "launcher.json is untouched";
    EXPECT_EQ(load_config(), config);

    struct Case {
        const char* text;
        std::uint64_t limit;
    };
    // Only a plausible whole number counts. 1e30 does not fit in 64 bits, but 99999999999999 does,
    // so it is turned down for being out of range and not for overflowing. Wrong types, wrong
    // shapes and an empty text all come out as 0, the same value as no limit.
    const Case cases[] = {
        {R"({"bytes_per_second": 524288})", 524288}, {R"({"bytes_per_second": -1})", 0},
        {R"({"bytes_per_second": "5M"})", 0},       {R"({"bytes_per_second": 1e30})", 0},
        {R"({"bytes_per_second": 99999999999999})", 0}, {"[1]", 0}, {"not json", 0}, {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_speed_limit(c.text), c.limit);
    }
    // The screen's control: off, then up the steps, then off again.
    std::uint64_t limit = 0;
    std::vector<std::string> labels;
    // Zero is both the start and the end of the cycle, so the test comes after the body; a plain
    // while loop would never run. Each value is labelled before stepping on, which makes
    // labels.front() the off state and labels.back() the highest step before the wrap.
    do {
        labels.push_back(speed_limit_label(limit));
        limit = next_speed_limit(limit);
    } while (limit != 0);
    EXPECT_EQ(labels.front(), "Speed: no limit");
    EXPECT_EQ(labels[1], "Speed: 512.0 KB/s");
    EXPECT_EQ(labels.back(), "Speed: 64.0 MB/s");
    // 3 MB/s is not itself a step, as a hand-edited file might hold; the control goes to 4 MB/s
    // and does not start over.
    EXPECT_EQ(next_speed_limit(3 * 1024 * 1024), 4u * 1024 * 1024) << "between steps: the next one up";
}

TEST_F(ConfigTest, FoldersComeFromTheUserFolders) {
    EXPECT_EQ(config_dir(), root / "config/quorvel/config");
    EXPECT_EQ(default_install_dir(), default_dir);
}

TEST_F(ConfigTest, UnresolvableKnownFoldersFallBackToTheWorkingFolder) {
    struct Case {
        const char* home;
        const char* config;
        const char* data;
        fs::path config_dir;
        fs::path install_dir;
    };
    // A relative HOME counts as no HOME. The row with /cfg and /data but no HOME shows that the
    // two results are separate: the config folder resolves, while the install folder depends on
    // HOME and falls back to ./quorvel.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, ".", "./quorvel"},
        {"", "", "", ".", "./quorvel"},
        {"relative/home", nullptr, nullptr, ".", "./quorvel"},
        // A config folder without a data folder does not count either.
        {nullptr, "/cfg", nullptr, ".", "./quorvel"},
        {nullptr, "/cfg", "/data", "/cfg/quorvel/config", "./quorvel"},
        {"/h", nullptr, nullptr, "/h/.config/quorvel/config", "/h/quorvel"},
    };
    for (const auto& c : cases) {
        // These override the fixture's folders for one iteration; a null pointer stands for an
        // unset variable, which the table keeps apart from an empty one.
        ScopedEnv home("HOME", c.home), config("XDG_CONFIG_HOME", c.config), data("XDG_DATA_HOME", c.data);
        EXPECT_EQ(config_dir(), c.config_dir) << (c.home ? c.home : "(unset)");
        EXPECT_EQ(default_install_dir(), c.install_dir) << (c.home ? c.home : "(unset)");
    }
}

TEST_F(ConfigTest, MissingOrUnreadableFileGivesDefaultsSilently) {
    LogCapture log("launcher::config");
    EXPECT_EQ(load_config(), (LauncherConfig{default_dir, std::nullopt}));
    // Creates launcher.json itself as a folder, so the path exists but cannot be read as a file.
    // That stays silent like a missing file, whereas readable but malformed text logs a warning.
    fs::create_directories(settings);  // a folder where the file should be
    EXPECT_EQ(load_config(), (LauncherConfig{default_dir, std::nullopt}));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConfigTest, AcceptedReadForms) {
    struct Case {
        std::string text;
        LauncherConfig expected;
    };
    // parse_config gets no folder passed in, so the install folder it fills in for a missing key
    // comes from the user folders the fixture set up.
    const LauncherConfig defaults{root / "home/quorvel", std::nullopt};
    // Two shapes are accepted: an object with named keys, and an array read by position, install
    // folder first and game executable second. Unknown keys are skipped whatever their type, and a
    // null executable means the same as none.
    const Case cases[] = {
        {"{}", defaults},
        {"  {}\n\n", defaults},
        {R"({"install_dir": "/games/q"})", {"/games/q", std::nullopt}},
        {R"({"install_dir": "/games/q", "theme": 3, "extra": {"a": [1]}})", {"/games/q", std::nullopt}},
        {R"({"install_dir": "/g", "game_exe": "/g/system/l2.exe"})", {"/g", fs::path("/g/system/l2.exe")}},
        {R"({"game_exe": null})", defaults},
        // Windows editors like to start UTF-8 files with a byte-order mark.
        {"\xEF\xBB\xBF{\"install_dir\": \"/b\"}", {"/b", std::nullopt}},
        {R"({"game_exe": "/x/l2.exe"})", {defaults.install_dir, fs::path("/x/l2.exe")}},
        {R"([])", defaults},
        {R"(["/a"])", {"/a", std::nullopt}},
        {R"(["/a", "/a/system/l2.exe"])", {"/a", fs::path("/a/system/l2.exe")}},
        {R"(["/a", null])", {"/a", std::nullopt}},
        {R"({"install_dir": "C:\\Games\\quorvel"})", {"C:\\Games\\quorvel", std::nullopt}},
        {"{\"install_dir\": \"/spiel/\xC3\xBC\"}", {"/spiel/\xC3\xBC", std::nullopt}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_config(c.text);
        // Must be an ASSERT: the next line dereferences the result, which holds no config when
        // parsing failed.
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().chain();
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST_F(ConfigTest, MalformedFilesGiveDefaultsWithAWarningAndStayOnDisk) {
    // Null is fine for game_exe but not for install_dir. The binary case passes its length of 5
    // because its first byte is a NUL, which would otherwise end the string at once. The last case
    // is 2 MiB of spaces before a valid {}, so only its size makes it unacceptable.
    const std::string cases[] = {
        "",
        "   ",
        "not json",
        "{",
        R"({"install_dir": 5})",
        R"({"install_dir": null})",
        R"({"game_exe": 7})",
        R"({"install_dir": "/a", "install_dir": "/b"})",
        R"({"install_dir": "/a"} trailing)",
        R"({"install_dir": "/a"}{})",
        R"(["/a", "/b", "/c"])",
        R"([5])",
        R"("just a string")",
        "42",
        std::string("\x00\x01\x02\xff\xfe", 5),
        "{\"install_dir\": \"\xff\xfe\"}",
        std::string(2 << 20, ' ') + "{}",  // far larger than any settings file
    };
    for (const auto& text : cases) {
        write_file(settings, text);
        // A new capture for each text, so the count below covers this one load and must be exactly
        // one warning.
        LogCapture log("launcher::config");
        EXPECT_EQ(load_config(), (LauncherConfig{default_dir, std::nullopt})) << text.substr(0, 40);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << text.substr(0, 40);
        std::string expected_start = "warning config at " + settings.string() + " is malformed (";
        // Searching backwards from position 0 can only match at the very start, so this is a
        // "starts with" check.
        EXPECT_EQ(lines[0].rfind(expected_start, 0), 0u) << lines[0];
        EXPECT_TRUE(lines[0].ends_with("); using defaults")) << lines[0];
        EXPECT_EQ(read_file(settings), text) << "the file stays as it was";
    }
}

TEST_F(ConfigTest, ReaderErrorsNameTheProblem) {
    EXPECT_NE(parse_config("{\n  \"install_dir\": }").error().chain().find("line 2"), std::string::npos);
    EXPECT_NE(parse_config(R"({"install_dir": 5})").error().chain().find("number"), std::string::npos);
    EXPECT_NE(parse_config(R"({"game_exe": null, "game_exe": null})").error().chain().find("duplicate key \"game_exe\""),
              std::string::npos);
}

TEST_F(ConfigTest, DuplicateKeysInNestedObjectsAreErrorsToo) {
    // Members with other keys are ignored, but a file that states the same
    // key twice anywhere is not one the launcher wrote.
    EXPECT_FALSE(parse_config(R"({"x": {"a": 1, "a": 2}})"));
    // Uniqueness is per object: the key "a" may appear in both x and y.
    EXPECT_TRUE(parse_config(R"({"x": {"a": 1}, "y": {"a": 2}})"));
}

TEST_F(ConfigTest, SavedFileHasTheExactWrittenForm) {
    ASSERT_TRUE(save_config({"C:\\Games\\quorvel", fs::path("C:\\Games\\quorvel\\system\\l2.exe")}));
    // Escaped twice: four backslashes in this literal are two in the file, which is JSON's form of
    // one in the path.
    EXPECT_EQ(read_file(settings),
              "{\n  \"install_dir\": \"C:\\\\Games\\\\quorvel\",\n"
              "  \"game_exe\": \"C:\\\\Games\\\\quorvel\\\\system\\\\l2.exe\"\n}");
    ASSERT_TRUE(save_config({"/srv/quorvel \xE2\x80\x94 \"x\"", std::nullopt}));
    // The dash stays as its raw UTF-8 bytes and only the quotes are escaped. A missing executable
    // is written as null, not left out.
    EXPECT_EQ(read_file(settings), "{\n  \"install_dir\": \"/srv/quorvel \xE2\x80\x94 \\\"x\\\"\",\n  \"game_exe\": null\n}");
}

TEST_F(ConfigTest, SaveThenLoadRoundTrips) {
    LauncherConfig config{root / "games/q\xC3\xBC", root / "games/q\xC3\xBC/system/l2.exe"};
    ASSERT_TRUE(save_config(config));
    EXPECT_EQ(load_config(), config);
}

TEST_F(ConfigTest, SaveReplacesTheFileWholeAndLeavesNoTemporaryBehind) {
    // Much longer than the new settings, so writing over it in place without truncating would
    // leave a tail of x's.
    write_file(settings, std::string(5000, 'x'));
    ASSERT_TRUE(save_config({"/a", std::nullopt}));
    EXPECT_EQ(read_file(settings), "{\n  \"install_dir\": \"/a\",\n  \"game_exe\": null\n}");
    std::vector<fs::path> entries(fs::directory_iterator(settings.parent_path()), fs::directory_iterator{});
    EXPECT_EQ(entries, std::vector<fs::path>{settings});
}

// A child saving over and over is killed wherever it happens to be; one save
// afterwards leaves the settings file alone in its folder, also clearing the
// per-process temporary files that earlier versions left behind.
TEST_F(ConfigTest, SavesKilledMidwayLeaveNoTemporaryFileAfterTheNextSave) {
    // The two configs differ in both fields, so a mixture of old and new would equal neither.
    const LauncherConfig first{"/games/first", std::nullopt};
    const LauncherConfig second{"/games/second", fs::path("/games/second/system/l2.exe")};
    ASSERT_TRUE(save_config(first));
    write_file(settings.parent_path() / "launcher.json.4242.tmp", "{\"install_dir\": \"/old\"");
    write_file(settings.parent_path() / "launcher.json.7.tmp", "");
    // Not the settings' own leftovers: kept.
    write_file(settings.parent_path() / "launcher.json.backup.tmp", "mine");
    write_file(settings.parent_path() / "other.json.12.tmp", "mine");

    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child never leaves this loop, so it cannot return into the test runner and run the
        // remaining tests a second time.
        if (child == 0) {
            // Saves until killed; only what a killed save leaves is looked at.
            for (unsigned i = 0;; ++i) (void)save_config(i % 2 ? first : second);
        }
        // Let it get going (its first saves take a few milliseconds), then
        // kill it at whatever point it has reached.
        for (int i = 0; i < 200 && !fs::exists(settings.parent_path() / "launcher.json.tmp"); ++i) usleep(1000);
        // The delay grows from 2 ms in round 0 to 8 ms in round 4, so that the kills land at
        // different points of a save.
        usleep(static_cast<useconds_t>(2000 + round * 1500));
        kill(child, SIGKILL);
        // Waits until the child is really gone; otherwise it could still be saving during the load
        // below or the next round.
        waitpid(child, nullptr, 0);
        // What a killed save leaves is the old or the new settings, whole.
        auto loaded = load_config();
        // Defaults are also a failure here: they would mean the file was missing or cut short.
        EXPECT_TRUE(loaded == first || loaded == second);
    }

    ASSERT_TRUE(save_config(second));
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(settings.parent_path())) names.insert(entry.path().filename());
    // Gone are launcher.json.tmp and the names with a number before .tmp; "backup" is no number,
    // and other.json is another file's name. A set is used because directory order is unspecified.
    EXPECT_EQ(names, (std::set<std::string>{"launcher.json", "launcher.json.backup.tmp", "other.json.12.tmp"}));
    EXPECT_EQ(load_config(), second);
}

TEST_F(ConfigTest, NonUnicodePathsCannotBeSaved) {
    write_file(settings, "{}");
    auto bad_install = save_config({"/games/\xff", std::nullopt});
    ASSERT_FALSE(bad_install);
    EXPECT_EQ(bad_install.error().chain(), "path contains invalid UTF-8 characters");
    // The byte C3 opens a two-byte UTF-8 sequence, but "(" cannot continue it.
    auto bad_exe = save_config({"/games", fs::path("/games/\xc3(/l2.exe")});
    ASSERT_FALSE(bad_exe);
    EXPECT_EQ(bad_exe.error().chain(), "path contains invalid UTF-8 characters");
    // The refused saves must not have touched the existing file.
    EXPECT_EQ(read_file(settings), "{}");
}

TEST_F(ConfigTest, SaveReportsFileSystemErrors) {
    // A file where the configuration folder should be.
    write_file(root / "config/quorvel", "in the way");
    auto result = save_config({"/a", std::nullopt});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().chain().find("(os error"), std::string::npos) << result.error().chain();

    // The settings path is a folder: the rename over it fails, nothing is left behind.
    fs::path folder_settings = root / "other/launcher.json";
    fs::create_directories(folder_settings / "inside");
    auto over_folder = save_config_to(folder_settings, {"/a", std::nullopt});
    ASSERT_FALSE(over_folder);
    EXPECT_NE(over_folder.error().chain().find("(os error"), std::string::npos);
    // The one entry is the launcher.json folder itself, so the temporary file was removed after
    // the failed rename.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "other"), fs::directory_iterator{}), 1);
}

}  // namespace

}  // namespace launcher
