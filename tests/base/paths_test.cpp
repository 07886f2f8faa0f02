#include <gtest/gtest.h>

#include "base/paths.h"

namespace launcher {

namespace {

TEST(DisplayPath, NonUnicodeBytesShowAsReplacementCharacters) {
    EXPECT_EQ(display_path("/games/\xC3\xBC"), "/games/\xC3\xBC");
    EXPECT_EQ(display_path("/games/\xff" "x"), "/games/\xEF\xBF\xBDx");
}

}  // namespace

}  // namespace launcher
