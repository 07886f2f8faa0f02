/*
 * Checks how filter text turns into a level per log target, then checks what the installed logger
 * really prints. The parsing tests call the filter directly, with no output involved. The printing
 * tests go through log_two_lines, which sets the environment, installs logging and logs at three
 * targets, all inside a forked child whose standard output comes back as a string. The fork keeps
 * each run's environment and logger setup out of the test process, so the runs can't affect one
 * another.
 */
#include "log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace launcher {

namespace {

using spdlog::level::level_enum;

TEST(LogFilter, DirectivesCoverTargetsBelowThemAtPathBoundaries) {
    struct Case {
        std::string_view filter;
        std::string_view target;
        level_enum expected;
    };
    // The longest matching target wins, wherever it stands in the list: launcher::install::deep
    // gets trace from launcher::install, though launcher=error also covers it. A match must end at
    // a "::" boundary, so launcherx is off under launcher=info. A bare level covers targets that
    // no directive names, and without one they are off.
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
    // One bad directive spoils the good ones beside it, as in "launcher=info,bogus". An empty item
    // after a comma is accepted in the table above, but text holding nothing except blanks and
    // commas is not.
    for (std::string_view text : {"", " ", ",", "verbose", "launcher=loud", "launcher=info,=debug", "a b=info",
                                  "launcher=info,bogus", "=", "launcher=info=debug"}) {
        EXPECT_FALSE(logging::Filter::parse(text)) << text;
    }
}

// Runs `body` in a child process whose standard output is captured.
std::string child_stdout(const std::function<void()>& body) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        body();
        // _exit skips the stdio flush, so text still buffered for the pipe would be lost without
        // this.
        std::fflush(stdout);
        _exit(0);
    }
    // The parent's own write end has to go first, or the read loop would never see end of file.
    close(fds[1]);
    std::string out;
    std::array<char, 4096> buffer;
    ssize_t n;
    while ((n = read(fds[0], buffer.data(), buffer.size())) > 0) out.append(buffer.data(), n);
    close(fds[0]);
    int status;
    // Waiting comes after the pipe is drained: a child blocked on a full pipe could not exit.
    waitpid(pid, &status, 0);
    return out;
}

std::string log_two_lines(const char* filter, const char* no_color) {
    return child_stdout([&] {
        // Null removes the variable while "" sets it empty, and the tests need both cases. This
        // has to happen before install().
        if (filter) setenv("SPDLOG_LEVEL", filter, 1); else unsetenv("SPDLOG_LEVEL");
        if (no_color) setenv("NO_COLOR", no_color, 1); else unsetenv("NO_COLOR");
        logging::install();
        logging::install_log().info("unpacking {} bytes", 42);
        logging::relocate().debug("left original launcher at {}", "/x");
        logging::get("hyper::client").error("not ours");
    });
}

TEST(Logging, DefaultFilterShowsInfoOfOurTargetsOnStandardOutput) {
    // Unset, empty and unparsable filters all end in the same default, which drops the debug line
    // and the foreign target and leaves one line of the three.
    for (const char* filter : {static_cast<const char*>(nullptr), "", "no good", "launcher=sometimes"}) {
        std::string out = log_two_lines(filter, "1");
        EXPECT_NE(out.find("info  launcher::install: unpacking 42 bytes\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("left original launcher"), std::string::npos) << out;
        EXPECT_EQ(out.find("not ours"), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
}

TEST(Logging, FilterFromTheEnvironment) {
    std::string out = log_two_lines("launcher::relocate=debug,hyper=error", "1");
    EXPECT_NE(out.find("launcher::relocate: left original launcher at /x"), std::string::npos) << out;
    EXPECT_NE(out.find("hyper::client: not ours"), std::string::npos) << out;
    // No directive covers launcher::install here, so even its info line is off.
    EXPECT_EQ(out.find("unpacking"), std::string::npos) << out;
}

TEST(Logging, ColourUnlessNoColorIsSetNonEmpty) {
    EXPECT_NE(log_two_lines(nullptr, nullptr).find("\x1b["), std::string::npos);
    // An empty NO_COLOR counts as unset. Colour stays on although the output is a pipe and not a
    // terminal.
    EXPECT_NE(log_two_lines(nullptr, "").find("\x1b["), std::string::npos);
    EXPECT_EQ(log_two_lines(nullptr, "1").find("\x1b["), std::string::npos);
}

TEST(Logging, LinesCarryTimeLevelTargetAndMessage) {
    std::string out = log_two_lines(nullptr, "1");
    // e.g. 2026-12-20T03:04:05.123456Z info  launcher::install: unpacking 42 bytes
    ASSERT_GE(out.size(), 28u);
    // The date fills offsets 0 to 9, T is at 10, the time with six decimals runs from 11 to 25,
    // and Z is at 26.
    EXPECT_EQ(out[4], '-');
    EXPECT_EQ(out[10], 'T');
    EXPECT_EQ(out[26], 'Z');
}

}  // namespace

}  // namespace launcher
