/*
 * Checks how errors gather context into a chain, how they format, and how they pass through
 * Result-returning functions.
 */
#include "error.h"

#include <gtest/gtest.h>

namespace launcher {

namespace {

Result<int> parse_positive(int value) {
    if (value <= 0) return fail("not positive");
    return value;
}

Result<int> doubled(int value) {
    auto checked = parse_positive(value);
    // Moving out of checked avoids copying the error; for -1 the chain becomes "checking -1: not
    // positive".
    if (!checked) return std::unexpected(std::move(checked).error().context(fmt::format("checking {}", value)));
    // The value has already passed this check, so TRY unwraps it here; a bad input leaves by the
    // return above.
    int positive = TRY(parse_positive(*checked));
    return positive * 2;
}

TEST(ErrorChain, ContextGoesOnTheOutside) {
    Error error = Error("No such file or directory (os error 2)").context("cannot create /x").context("install");
    EXPECT_EQ(error.outermost(), "install");
    EXPECT_EQ(error.chain(), "install: cannot create /x: No such file or directory (os error 2)");
    // Plain {} prints just the newest context, while {:#} joins the chain from newest to root
    // cause.
    EXPECT_EQ(fmt::format("{}", error), "install");
    EXPECT_EQ(fmt::format("{:#}", error), error.chain());
    EXPECT_EQ(fmt::format("failed: {:#}!", Error("one")), "failed: one!");
}

TEST(ErrorChain, TryPropagatesErrorsAndYieldsValues) {
    EXPECT_EQ(doubled(4).value(), 8);
    auto failed = doubled(-1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "checking -1: not positive");
}

TEST(ErrorChain, OsErrorsCarryTheirCode) {
    // The numbers are Linux errno values: 2 is ENOENT, and permission_denied is EACCES, 13.
    EXPECT_EQ(os_error(2).chain(), "No such file or directory (os error 2)");
    EXPECT_EQ(fs_error(std::make_error_code(std::errc::permission_denied)).chain(), "Permission denied (os error 13)");
}

}  // namespace

}  // namespace launcher
