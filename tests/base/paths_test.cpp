#include <gtest/gtest.h>

#include "base/paths.h"

namespace launcher {

namespace {

TEST(DisplayPath, NonUnicodeBytesShowAsReplacementCharacters) {
    EXPECT_EQ(display_path("/games/\xC3\xBC"), "/games/\xC3\xBC");
    EXPECT_EQ(display_path("/games/\xff" "x"), "/games/\xEF\xBF\xBDx");
}

// Names and server texts go into log lines and onto the screen: no control
// character may split a line or reach a terminal as it is.
TEST(DisplayText, ControlCharactersAreEscapedAndTheRestKept) {
    struct Case {
        std::string_view text;
        std::string_view shown;
    };
    const Case cases[] = {
        {"system/l2.exe", "system/l2.exe"},
        {"system/empty\nini", "system/empty\\nini"},
        {"a\rb\tc", "a\\rb\\tc"},
        {"red\x1b[31m", "red\\x1b[31m"},
        {std::string_view("nul\0!", 5), "nul\\x00!"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xC2\x85 \xC2\x9B", "c1 \\u{85} \\u{9b}"},
        {"lines\xE2\x80\xA8\xE2\x80\xA9", "lines\\u{2028}\\u{2029}"},
        {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xAE \xC2\xA0", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xAE \xC2\xA0"},
        {"bad \xff\xC3", "bad \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_text(c.text), c.shown) << c.shown;
    EXPECT_EQ(display_path("/games/a\nb"), "/games/a\\nb");
}

}  // namespace

}  // namespace launcher
