/*
 * Checks how errors travel through Result: how context stacks up, what TRY passes on, how values
 * and errors are assigned, and which kind an error ends up with. Small helpers stand in for real
 * callers: doubled adds context to parse_positive's error, and check_both runs check_positive
 * twice while a counter records how far it got. The texts are compared whole, so a change to the
 * chain's order or separator shows here.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace launcher {

namespace {

Result<int> parse_positive(int value) {
    if (value <= 0) return fail("not positive");
    return value;
}

// Uses both ways to hand an error on: a check by hand that adds context, and TRY, which unwraps
// the value. The TRY cannot fail here, as its input has already passed the same test.
Result<int> doubled(int value) {
    auto checked = parse_positive(value);
    if (!checked) return with_context(std::move(checked).error(), fmt::format("checking {}", value));
    int positive = TRY(parse_positive(*checked));
    return positive * 2;
}

TEST(ErrorChain, ContextGoesOnTheOutside) {
    Error error = Error("No such file or directory (os error 2)").context("cannot create /x").context("install");
    EXPECT_EQ(error.outermost(), "install");
    EXPECT_EQ(error.chain(), "install: cannot create /x: No such file or directory (os error 2)");
    EXPECT_EQ(fmt::format("{}", error), "install");
    // The plain form prints the outermost message only, so a log line that needs the cause has to
    // ask for {:#}, as unpack_steps does.
    EXPECT_EQ(fmt::format("{:#}", error), error.chain());
    EXPECT_EQ(fmt::format("failed: {:#}!", Error("one")), "failed: one!");
}

TEST(ErrorChain, TryPropagatesErrorsAndYieldsValues) {
    EXPECT_EQ(doubled(4).value(), 8);
    auto failed = doubled(-1);
    // ASSERT leaves the test at once; going on would call error() on a result that holds a value,
    // which is undefined.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "checking -1: not positive");
}

// A step that returns nothing but may fail, and one that runs two of them.
Result<> check_positive(int value, int& checks) {
    // Counted before the test, so a failing call counts too: for -1 and 2 the count is 1, for 1
    // and 0 it is 2.
    ++checks;
    if (value <= 0) return fail(fmt::format("{} is not positive", value));
    return {};
}

Result<> check_both(int first, int second, int& checks) {
    TRY(check_positive(first, checks));
    TRY(check_positive(second, checks));
    return {};
}

TEST(ErrorChain, TryOnResultsWithoutValueStopsAtTheFirstError) {
    struct Case {
        int first, second;
        int checks;
        const char* error;  // nullptr: success
    };
    for (const Case& c : {Case{1, 2, 2, nullptr}, Case{-1, 2, 1, "-1 is not positive"}, Case{1, 0, 2, "0 is not positive"}}) {
        int checks = 0;
        const Result<> result = check_both(c.first, c.second, checks);
        EXPECT_EQ(checks, c.checks) << c.first << ", " << c.second;
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().chain(), c.error);
        } else {
            EXPECT_TRUE(result);
        }
    }
}

// Result is std::expected with a must-use mark: it is made and assigned as
// one, from one too.
TEST(ErrorChain, AResultTakesWhatAnExpectedTakes) {
    const std::expected<int, Error> plain = std::unexpected(Error("plain"));
    const Result<int> from_plain = plain;
    ASSERT_FALSE(from_plain);
    EXPECT_EQ(from_plain.error().outermost(), "plain");

    // One object goes from value to error and back to a value, so assignment has to change which
    // of the two it holds.
    Result<int> reused = parse_positive(5);
    reused = fail("gone");
    ASSERT_FALSE(reused);
    EXPECT_EQ(reused.error().outermost(), "gone");
    reused = 7;
    EXPECT_EQ(reused.value(), 7);
}

TEST(ErrorChain, WithContextWrapsTheWholeChain) {
    // The lambda gives with_context a function returning Result<int> to return from, which is how
    // callers use it.
    const Result<int> wrapped = [&]() -> Result<int> {
        return with_context(Error("inner").context("middle"), "outer");
    }();
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().chain(), "outer: middle: inner");
    EXPECT_EQ(wrapped.error().messages().size(), 3u);
}

TEST(ErrorChain, OsErrorsCarryTheirCode) {
    // The wording and the numbers are those of Linux.
    EXPECT_EQ(os_error(2).chain(), "No such file or directory (os error 2)");
    EXPECT_EQ(fs_error(std::make_error_code(std::errc::permission_denied)).chain(), "Permission denied (os error 13)");
}

// Code branches on the kind, never on the text; context added on the way up
// keeps it, a full volume is NoSpace and a refused access AccessDenied
// whichever call reported it.
TEST(ErrorChain, TheKindSurvivesContext) {
    struct Case {
        Error error;
        ErrorKind kind;
    };
    // The same condition comes in through os_error, errno_error and fs_error, which must agree on
    // the kind. An exceeded quota counts as a full volume and a read-only file system as refused
    // access, while ENOENT shows that a code without a kind of its own stays Other.
    const Case cases[] = {
        {Error("plain"), ErrorKind::Other},
        {Error("cancelled", ErrorKind::Cancelled).context("unpacking failed").context("outer"), ErrorKind::Cancelled},
        {os_error(ENOSPC).context("cannot write x"), ErrorKind::NoSpace},
        {errno_error(ENOSPC), ErrorKind::NoSpace},
        {fs_error(std::make_error_code(std::errc::no_space_on_device)), ErrorKind::NoSpace},
        {os_error(EDQUOT), ErrorKind::NoSpace},
        {os_error(EACCES), ErrorKind::AccessDenied},
        {os_error(EROFS).context("cannot create /x"), ErrorKind::AccessDenied},
        {errno_error(EPERM), ErrorKind::AccessDenied},
        {fs_error(std::make_error_code(std::errc::permission_denied)), ErrorKind::AccessDenied},
        {os_error(ENOENT), ErrorKind::Other},
    };
    // The chain is printed on failure to tell which row it was.
    for (const auto& c : cases) EXPECT_EQ(c.error.kind(), c.kind) << c.error.chain();
    const Result<> wrapped = with_context(Error("coder", ErrorKind::UnsupportedCoder), "cannot open a.7z");
    EXPECT_TRUE(wrapped.error().is(ErrorKind::UnsupportedCoder));
    // A disk that is too small says by how much, through the context too.
    const Error short_disk = Error("not enough disk space", SpaceShortage{5000, 1000, false}).context("outer");
    // No kind was passed in: giving a shortage is enough to make the error NoSpace.
    EXPECT_TRUE(short_disk.is(ErrorKind::NoSpace));
    EXPECT_EQ(short_disk.shortage(), (SpaceShortage{5000, 1000, false}));
    EXPECT_FALSE(Error("plain").shortage());
}

}  // namespace

}  // namespace launcher
