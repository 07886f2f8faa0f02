// The entry-name rule as a table: names that stay in the install folder,
// names that would leave it, and names Windows cannot hold as files. Pure, so
// it runs in the Linux build and under Wine alike.

#include <string>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "unpack/entry_name.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

enum class Expect { Safe, Outside, NotForWindows };

struct NameCase {
    const char* name;
    Expect expect;
    const char* target = nullptr;  // relative to the install folder, when Safe
};

fs::path utf8_path(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

// The path's generic form as UTF-8 bytes, the same on both platforms.
std::string utf8_text(const fs::path& path) {
    std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
}

TEST(EntryTarget, EveryNameClass) {
    const NameCase cases[] = {
        // Safe names, as they land.
        {"a.txt", Expect::Safe, "a.txt"},
        {"sub\\dir\\file.bin", Expect::Safe, "sub/dir/file.bin"},
        {"sub/dir/file.bin", Expect::Safe, "sub/dir/file.bin"},
        {"./a.txt", Expect::Safe, "a.txt"},
        {"a//b/./c", Expect::Safe, "a/b/c"},
        {"a/", Expect::Safe, "a"},
        {"dots.in.name..txt", Expect::Safe, "dots.in.name..txt"},
        {"..a/b", Expect::Safe, "..a/b"},
        {"été/ünï.txt", Expect::Safe, "été/ünï.txt"},
        {".hidden", Expect::Safe, ".hidden"},
        {" lead space", Expect::Safe, " lead space"},
        // Near misses of the device names are ordinary files.
        {"CONSOLE.txt", Expect::Safe, "CONSOLE.txt"},
        {"conf/aux1.ini", Expect::Safe, "conf/aux1.ini"},
        {"COM10", Expect::Safe, "COM10"},
        {"LPT", Expect::Safe, "LPT"},
        {"COM\xC2\xB4", Expect::Safe, "COM\xC2\xB4"},
        {"nul_", Expect::Safe, "nul_"},
        {"x.con", Expect::Safe, "x.con"},
        {"CONIN", Expect::Safe, "CONIN"},
        // Leaving the folder.
        {"x:y", Expect::Outside},
        {"../evil.txt", Expect::Outside},
        {"..", Expect::Outside},
        {"a/../../b", Expect::Outside},
        {"a/..", Expect::Outside},
        {"/abs.txt", Expect::Outside},
        {"\\abs.txt", Expect::Outside},
        {"C:\\x.txt", Expect::Outside},
        {"C:x.txt", Expect::Outside},
        {"c:", Expect::Outside},
        {"x/C:evil.exe", Expect::Outside},
        {"//server/share/f", Expect::Outside},
        {"\\\\server\\share\\f", Expect::Outside},
        {"\\\\?\\C:\\v.txt", Expect::Outside},
        {"\\\\.\\PhysicalDrive0", Expect::Outside},
        {".", Expect::Outside},
        {"./", Expect::Outside},
        {"./.", Expect::Outside},
        {".\\.\\", Expect::Outside},
        {"", Expect::Outside},
        {"...", Expect::Outside},
        {"a/.. /b", Expect::Outside},
        // Leaving the folder wins over an unholdable component before it.
        {"aux/../../b", Expect::Outside},
        // Device names, any case, with or without an extension, anywhere.
        {"CON", Expect::NotForWindows},
        {"con.ini", Expect::NotForWindows},
        {"sub/CON", Expect::NotForWindows},
        {"PRN", Expect::NotForWindows},
        {"aux", Expect::NotForWindows},
        {"nul.txt", Expect::NotForWindows},
        {"Nul .txt", Expect::NotForWindows},
        {"COM0", Expect::NotForWindows},
        {"COM1", Expect::NotForWindows},
        {"com9.log.bak", Expect::NotForWindows},
        {"LPT1.log", Expect::NotForWindows},
        {"lpt5", Expect::NotForWindows},
        {"COM\xC2\xB9", Expect::NotForWindows},
        {"lpt\xC2\xB2.txt", Expect::NotForWindows},
        {"COM\xC2\xB3", Expect::NotForWindows},
        {"CONIN$", Expect::NotForWindows},
        {"conout$.txt", Expect::NotForWindows},
        {"CON/inside.txt", Expect::NotForWindows},
        // Alternate data streams.
        {"ab:stream", Expect::NotForWindows},
        {"ab:c", Expect::NotForWindows},
        {"system/l2.exe:Zone.Identifier", Expect::NotForWindows},
        {"name:", Expect::NotForWindows},
        // Names Windows trims.
        {"name.", Expect::NotForWindows},
        {"name ", Expect::NotForWindows},
        {"..a/b..", Expect::NotForWindows},
        {"folder./file.txt", Expect::NotForWindows},
        // Characters Windows forbids.
        {"a<b", Expect::NotForWindows},
        {"a>b", Expect::NotForWindows},
        {"say\"hi\"", Expect::NotForWindows},
        {"a|b", Expect::NotForWindows},
        {"what?", Expect::NotForWindows},
        {"*.ini", Expect::NotForWindows},
        {"tab\there", Expect::NotForWindows},
        {"line\nbreak", Expect::NotForWindows},
        {"bell\x07", Expect::NotForWindows},
        {"sub/\x1f", Expect::NotForWindows},
    };
    const fs::path root = "/install/root";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = entry_target(root, c.name);
        std::string warning = unsafe_entry_warning(c.name);
        switch (c.expect) {
        case Expect::Safe:
            ASSERT_TRUE(target);
            EXPECT_EQ(utf8_text(*target), utf8_text(root / utf8_path(c.target)));
            break;
        case Expect::Outside:
            EXPECT_FALSE(target);
            // The name as shown: control characters escaped (display_text).
            EXPECT_EQ(warning, std::string("skipping entry outside the install dir: ") + display_text(c.name));
            break;
        case Expect::NotForWindows:
            EXPECT_FALSE(target);
            EXPECT_EQ(warning, std::string("skipping entry whose name Windows cannot hold: ") + display_text(c.name));
            EXPECT_EQ(warning.find_first_of("\t\n\x07\x1f"), std::string::npos) << warning;
            break;
        }
    }
}

// Only "." components and separators name the archive's root; anything
// more, or a root of the system, does not.
TEST(NamesTheRoot, DotsAndSeparatorsAlone) {
    const std::pair<const char*, bool> cases[] = {
        {".", true},      {"./", true},   {".\\", true},  {"./.", true}, {".//./", true},
        {"", false},      {"/", false},   {"/.", false},   {"\\.", false}, {"..", false},
        {"./..", false},  {". ", false},  {"./a", false},  {"a/.", false}, {"...", false},
    };
    for (const auto& [name, root] : cases) EXPECT_EQ(names_the_root(name), root) << '"' << name << '"';
}

TEST(EntryTarget, NameWithAZeroByteIsNotForWindows) {
    const std::string name("a\0b", 3);
    EXPECT_FALSE(entry_target("/install/root", name));
    EXPECT_EQ(unsafe_entry_warning(name), "skipping entry whose name Windows cannot hold: a\\x00b");
}

// Names that are one file on Windows fold to one key: each UTF-16 unit
// upcased by the Unicode simple mapping (where it goes back), as the file
// system compares them.
TEST(FoldCaseAsWindows, OneKeyForNamesWindowsTakesForOne) {
    struct Case {
        std::string_view name;
        std::string_view folded;
    };
    const Case cases[] = {
        {"system/L2.exe", "SYSTEM/L2.EXE"},
        {"data/\xC3\xA4rger.dat", "DATA/\xC3\x84RGER.DAT"},                 // a umlaut
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},                         // e acute
        {"\xC3\xBF", "\xC5\xB8"},                                           // y diaeresis: a longer sequence
        {"\xD1\x81\xD0\xB8\xD1\x81", "\xD0\xA1\xD0\x98\xD0\xA1"},             // Cyrillic
        {"\xCF\x83\xCE\xBC", "\xCE\xA3\xCE\x9C"},                           // sigma, mu
        // Mappings that do not go back stay out, as in Windows' table: the
        // final sigma, the micro sign, the dotless i, the long s.
        {"\xCF\x82\xC2\xB5\xC4\xB1\xC5\xBF", "\xCF\x82\xC2\xB5\xC4\xB1\xC5\xBF"},
        {"\xEF\xBD\x81", "\xEF\xBC\xA1"},                                     // fullwidth a
        {"stra\xC3\x9F" "e", "STRA\xC3\x9F" "E"},                            // no simple uppercase
        {"\xF0\x90\x90\xA8", "\xF0\x90\x90\xA8"},                             // outside the plane: as it is
        {"bad\xff\xC3", "BAD\xff\xC3"},                                     // not UTF-8: as it is
    };
    for (const auto& c : cases) EXPECT_EQ(fold_case_as_windows(c.name), c.folded) << c.name;
}

}  // namespace
}  // namespace launcher
