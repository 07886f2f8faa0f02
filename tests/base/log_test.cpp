/*
 * Checks the logging set-up from the outside: which records a filter lets through, how a line
 * looks, when colour is used, what reaches the log file and how the status line is redrawn. Apart
 * from the filter parsing, each test runs its logging in a forked child, so the environment and
 * loggers it sets up never touch the test process. The child's standard output comes back as one
 * string, through a pipe or a pseudo-terminal, and the checks are made on that text and on the
 * files left behind.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>

#include "support/temp_dir.h"

namespace launcher {

namespace {

using spdlog::level::level_enum;

TEST(LogFilter, DirectivesCoverTargetsBelowThemAtPathBoundaries) {
    struct Case {
        std::string_view filter;
        std::string_view target;
        level_enum expected;
    };
    // A target matches itself and what follows it after "::", so "launcher" does not cover
    // "launcherx". The longest matching target wins wherever it stands in the list; between two
    // directives for the same target the later one wins. A bare level applies to targets no
    // directive names, and without one those are off. Spaces around names, empty pieces and the
    // case of a level do not matter.
    const Case cases[] = {
        {"launcher=info", "launcher::install", level_enum::info},
        {"launcher=info", "launcher", level_enum::info},
        {"launcher=info", "launcherx", level_enum::off},
        {"launcher=info", "hyper", level_enum::off},
        {"debug", "anything::at::all", level_enum::debug},
        {"warn,launcher::install=trace", "launcher::install", level_enum::trace},
        {"warn,launcher::install=trace", "launcher::app", level_enum::warn},
        {"launcher::install=trace,launcher=error", "launcher::install", level_enum::trace},
        {"launcher=error,launcher::install=trace", "launcher::install::deep", level_enum::trace},
        {" launcher = debug , ", "launcher::relocate", level_enum::debug},
        {"launcher=WARN", "launcher::app", level_enum::warn},
        {"launcher=warning", "launcher::app", level_enum::warn},
        {"launcher=off", "launcher::app", level_enum::off},
        {"launcher=info,launcher=debug", "launcher::app", level_enum::debug},
    };
    for (const auto& c : cases) {
        auto filter = logging::Filter::parse(c.filter);
        ASSERT_TRUE(filter) << c.filter;
        EXPECT_EQ(filter->level_for(c.target), c.expected) << c.filter << " / " << c.target;
    }
}

TEST(LogFilter, AnythingThatDoesNotParseIsRejectedWhole) {
    // One bad directive spoils the whole text: "launcher=info,bogus" gives no filter at all, not
    // the half that could be read. A text without a single directive, such as "," or a blank, is
    // refused too.
    for (std::string_view text : {"", " ", ",", "verbose", "launcher=loud", "launcher=info,=debug", "a b=info",
                                  "launcher=info,bogus", "=", "launcher=info=debug"}) {
        EXPECT_FALSE(logging::Filter::parse(text)) << text;
    }
}

// What the child's standard output is connected to, since colour depends on whether it is a
// terminal.
enum class Sink { Pipe, Terminal };

// Runs `body` in a child process and returns what it wrote to its standard
// output: a pipe, or the terminal end of a pseudo-terminal.
std::string child_stdout(const std::function<void()>& body, Sink sink = Sink::Pipe) {
    int reader = -1, writer = -1;
    if (sink == Sink::Pipe) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        reader = fds[0], writer = fds[1];
    } else {
        EXPECT_EQ(openpty(&reader, &writer, nullptr, nullptr, nullptr), 0);
    }
    // From here the child has its own copy of the environment and of the logging state, so nothing
    // the body sets carries over to the next test.
    pid_t pid = fork();
    if (pid == 0) {
        // Standard output now refers to the pipe or terminal, so both original descriptors can be
        // closed in the child.
        dup2(writer, STDOUT_FILENO);
        close(reader);
        close(writer);
        body();
        // _exit does not flush stdio buffers; without this, text the body printed could be lost.
        std::fflush(stdout);
        // Leaves without running the exit handlers the child inherited from the test runner.
        _exit(0);
    }
    // The parent's own copy of the writing end has to go, or the read loop would never see the end
    // of the pipe.
    close(writer);
    std::string out;
    std::array<char, 4096> buffer;
    ssize_t n;
    // A pseudo-terminal reports EIO once the child's end is closed.
    while ((n = read(reader, buffer.data(), buffer.size())) > 0) out.append(buffer.data(), n);
    close(reader);
    int status;
    // Waits only after reading to the end: a child that filled the pipe would block in its write
    // while the parent blocked here.
    waitpid(pid, &status, 0);
    // A crash or a non-zero exit in the child fails the calling test, which is how a body can
    // report trouble with _exit(3).
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return out;
}

// Keeps unset (null) apart from set but empty, because the tests cover both.
void set_or_unset(const char* name, const char* value) {
    if (value) setenv(name, value, 1); else unsetenv(name);
}

// Logs an info, a debug and an error record to three different targets, so that the lines that
// come out show what the filter let through. The environment is set before install(), so the
// filter is in place whenever logging reads it.
std::string log_two_lines(const char* filter, const char* no_color, Sink sink = Sink::Pipe) {
    return child_stdout([&] {
        set_or_unset("SPDLOG_LEVEL", filter);
        set_or_unset("NO_COLOR", no_color);
        logging::install();
        logging::install_log().info("unpacking {} bytes", 42);
        logging::relocate().debug("left original launcher at {}", "/x");
        logging::get("hyper::client").error("not ours");
    }, sink);
}

TEST(Logging, DefaultFilterShowsInfoOfOurTargetsOnStandardOutput) {
    // Unset, empty and unreadable filters all fall back to the default. The cast is needed because
    // the list's element type cannot be deduced from a bare nullptr next to string literals.
    for (const char* filter : {static_cast<const char*>(nullptr), "", "no good", "launcher=sometimes"}) {
        std::string out = log_two_lines(filter, "1");
        EXPECT_NE(out.find("info  launcher::install: unpacking 42 bytes\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("left original launcher"), std::string::npos) << out;
        EXPECT_EQ(out.find("not ours"), std::string::npos) << out;
        // A single line break proves that no fourth, unexpected line was written either.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

TEST(Logging, FilterFromTheEnvironment) {
    // The filter names two targets and gives no bare level, so the info record of
    // launcher::install is dropped although the default would show it.
    std::string out = log_two_lines("launcher::relocate=debug,hyper=error", "1");
    EXPECT_NE(out.find("launcher::relocate: left original launcher at /x"), std::string::npos) << out;
    EXPECT_NE(out.find("hyper::client: not ours"), std::string::npos) << out;
    EXPECT_EQ(out.find("unpacking"), std::string::npos) << out;
}

TEST(Logging, ColourOnlyOnATerminalAndNeverWithNoColor) {
    struct Case {
        Sink sink;
        const char* no_color;
        bool coloured;
    };
    // An empty NO_COLOR counts as not set, so the terminal still gets colour. A pipe gets none in
    // any case.
    const Case cases[] = {
        {Sink::Terminal, nullptr, true},
        {Sink::Terminal, "", true},
        {Sink::Terminal, "1", false},
        {Sink::Pipe, nullptr, false},
        {Sink::Pipe, "", false},
        {Sink::Pipe, "1", false},
    };
    for (const auto& c : cases) {
        std::string out = log_two_lines(nullptr, c.no_color, c.sink);
        SCOPED_TRACE(testing::Message() << (c.sink == Sink::Terminal ? "terminal" : "pipe") << ", NO_COLOR="
                                        << (c.no_color ? c.no_color : "(unset)") << ": " << out);
        EXPECT_NE(out.find("launcher::install: unpacking 42 bytes"), std::string::npos);
        EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.coloured);
    }
}

// The log file holds what the console shows, from before it was opened on,
// and never a colour code, even while the console is a coloured terminal.
TEST(LogFile, TakesTheEarlyRecordsAndLaterOnesWithoutColour) {
    TempDir dir;
    // The config folder does not exist yet, so opening the file has to create it.
    auto file = dir / "config" / "launcher.log";
    std::string console = child_stdout([&] {
        unsetenv("NO_COLOR");
        unsetenv("SPDLOG_LEVEL");
        logging::install();
        logging::instance().warn("could not use the lock");
        // The child cannot fail the parent's test directly, so it prints the error and the parent
        // looks for "open_file" in the output.
        if (auto opened = logging::open_file(file); !opened) std::printf("open_file: %s\n", opened.error().chain().c_str());
        logging::app().info("launcher moved to {}", "/games/quorvel/launcher");
        logging::relocate().debug("not at the default level");
    }, Sink::Terminal);
    EXPECT_NE(console.find("\x1b["), std::string::npos) << console;
    EXPECT_EQ(console.find("open_file"), std::string::npos) << console;

    std::string text = read_file(file);
    auto warned = text.find("warning launcher::instance: could not use the lock\n");
    auto moved = text.find("info  launcher::app: launcher moved to /games/quorvel/launcher\n");
    EXPECT_NE(warned, std::string::npos) << text;
    EXPECT_NE(moved, std::string::npos) << text;
    // The record logged before the file was opened must also stand before the later one, not
    // merely be present.
    EXPECT_LT(warned, moved) << text;
    EXPECT_EQ(text.find("not at the default level"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST(LogFile, RotatesAtItsSizeAndKeepsAFewOldFiles) {
    TempDir dir;
    auto file = dir / "launcher.log";
    // Records of 1 KiB, enough for about six files.
    const std::string filler(1000, 'x');
    child_stdout([&] {
        setenv("NO_COLOR", "1", 1);
        logging::install();
        if (!logging::open_file(file)) _exit(3);
        // 6144 records of about 1 KiB, numbered 0 to 6143: more than the current file and three
        // old ones hold, so the oldest records must be dropped.
        for (int i = 0; i < 6 * 1024; ++i) logging::install_log().info("record {} {}", i, filler);
    });
    for (const char* name : {"launcher.log", "launcher.1.log", "launcher.2.log", "launcher.3.log"}) {
        ASSERT_TRUE(std::filesystem::exists(dir / name)) << name;
        EXPECT_LE(std::filesystem::file_size(dir / name), logging::LOG_FILE_SIZE) << name;
    }
    for (const char* old : {"launcher.1.log", "launcher.2.log", "launcher.3.log"}) {
        // Old files must be nearly full, which shows that rotation happens at the size limit and
        // not early. The current file is left out, as it may have just been started.
        EXPECT_GT(std::filesystem::file_size(dir / old), logging::LOG_FILE_SIZE * 9 / 10) << old;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "launcher.4.log"));
    // The newest records are in the current file.
    EXPECT_NE(read_file(file).find("record 6143 "), std::string::npos);
}

TEST(LogFile, AFolderThatCannotBeMadeIsAnErrorNamingTheFile) {
    TempDir dir;
    // A plain file stands where the folder would have to be, so creating the folder fails.
    write_file(dir / "taken", "a file, not a folder");
    auto file = dir / "taken" / "launcher.log";
    std::string out = child_stdout([&] {
        setenv("NO_COLOR", "1", 1);
        logging::install();
        auto opened = logging::open_file(file);
        std::printf("%s\n", opened ? "opened" : opened.error().chain().c_str());
        // A log file that cannot be opened must not stop the console output.
        logging::app().info("still logging");
    });
    EXPECT_NE(out.find(file.string()), std::string::npos) << out;
    EXPECT_NE(out.find("info  launcher::app: still logging"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(Logging, LinesCarryTimeLevelTargetAndMessage) {
    std::string out = log_two_lines(nullptr, "1");
    // e.g. 2026-12-20T03:04:05.123456Z info  launcher::install: unpacking 42 bytes
    ASSERT_GE(out.size(), 28u);
    // Date, "T" and a time with six decimals take 26 characters, so the "Z" sits at index 26. The
    // status line test below relies on the same width.
    EXPECT_EQ(out[4], '-');
    EXPECT_EQ(out[10], 'T');
    EXPECT_EQ(out[26], 'Z');
}

// The status line is redrawn in place, padded over longer text, erased for
// each record and drawn again under it, and left standing at its end.
TEST(StatusLine, RecordsGoAboveItAndItIsRedrawnInPlace) {
    std::string out = child_stdout([] {
        setenv("NO_COLOR", "1", 1);
        logging::install();
        logging::set_status_line("Unpacking 1.0 MB");
        logging::set_status_line("Unpacking · 2");
        logging::install_log().info("unpacking {} bytes", 42);
        logging::end_status_line();
        logging::install_log().info("install complete");
    });
    // Drop the time stamps: "<time> info  ..." becomes "info  ...".
    std::string plain;
    // Finds each "Z info", copies what stands before its 26-character stamp and goes on at the "i"
    // of "info", two characters past the "Z". The test for less than 26 keeps the subtraction from
    // wrapping below zero.
    for (std::size_t at = 0; at < out.size();) {
        auto stamp = out.find("Z info", at);
        if (stamp == std::string::npos || stamp < 26) {
            plain += out.substr(at);
            break;
        }
        plain += out.substr(at, stamp - 26 - at);
        at = stamp + 2;
    }
    const std::string blank(13, ' ');  // "Unpacking · 2" is 13 characters wide
    // The first text is 16 characters wide and the second 13, so three spaces cover the leftovers.
    // The width counts characters, not bytes: the middle dot takes two bytes in UTF-8. A record
    // then blanks the line, prints itself and has the status drawn again under it; ending the
    // status only adds the line break.
    EXPECT_EQ(plain, "\rUnpacking 1.0 MB"
                     "\rUnpacking · 2   "
                     "\r" + blank + "\r"
                     "info  launcher::install: unpacking 42 bytes\n"
                     "Unpacking · 2"
                     "\n"
                     "info  launcher::install: install complete\n");
}

}  // namespace

}  // namespace launcher
