// The Linux shortcut: a desktop entry in the user's applications folder, with
// the launcher's icon beside it. (The Windows shell link is tested under Wine
// in windows_core_test.)
#include "settings/shortcuts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Stands for the built-in icon: the module writes whatever bytes it is given.
constexpr std::string_view ICON = "\x89PNG\r\n\x1a\n-icon-bytes";

std::string expected_entry(std::string_view exec, std::string_view try_exec, std::string_view path,
                           std::string_view icon) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.5\n"
           "Name=quorvel Launcher\n"
           "Comment=Install and start quorvel\n"
           "Exec=" + std::string(exec) + "\n"
           "TryExec=" + std::string(try_exec) + "\n"
           "Path=" + std::string(path) + "\n"
           "Icon=" + std::string(icon) + "\n"
           "Terminal=false\n"
           "Categories=Game;\n";
}

TEST(Shortcuts, DesktopEntryGoesIntoTheDataHomesApplicationsFolder) {
    TempDir dir;
    ScopedEnv home("HOME", (dir / "home").c_str());
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    const fs::path game = dir / "Games" / "quorvel";
    const ShortcutTarget target{game / "launcher", game, ICON};

    LogCapture log("launcher::relocate");
    const auto made = update_shortcuts(target);

    const fs::path applications = dir / "data" / "applications";
    ASSERT_EQ(made, std::vector<fs::path>{applications / "quorvel-launcher.desktop"});
    EXPECT_EQ(read_file(applications / "quorvel-launcher.desktop"),
              expected_entry("\"" + (game / "launcher").string() + "\"", (game / "launcher").string(), game.string(),
                             (applications / "quorvel-launcher.png").string()));
    EXPECT_EQ(read_file(applications / "quorvel-launcher.png"), ICON);
    // Nothing else lands there, no temporary file is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(applications), fs::directory_iterator()), 2);
    EXPECT_TRUE(log.contains("info shortcut to the launcher: " + (applications / "quorvel-launcher.desktop").string()));
}

TEST(Shortcuts, WithoutADataHomeTheEntryGoesUnderHomeAndIsReplacedOnTheNextInstall) {
    TempDir dir;
    ScopedEnv home("HOME", (dir / "home").c_str());
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    const fs::path applications = dir / "home" / ".local" / "share" / "applications";
    write_file(applications / "quorvel-launcher.desktop", "[Desktop Entry]\nExec=/old/place/launcher\n");

    const ShortcutTarget target{dir / "new" / "launcher", dir / "new", ICON};
    ASSERT_EQ(update_shortcuts(target), std::vector<fs::path>{applications / "quorvel-launcher.desktop"});
    const std::string entry = read_file(applications / "quorvel-launcher.desktop");
    EXPECT_NE(entry.find("\nExec=\"" + (dir / "new" / "launcher").string() + "\"\n"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("/old/place"), std::string::npos) << entry;
}

TEST(Shortcuts, PathsAreEscapedForTheEntry) {
    struct Case {
        const char* folder;
        const char* exec;     // the Exec value as written in the file
        const char* path;     // the Path value
    };
    const Case cases[] = {
        {"/games/quorvel", R"("/games/quorvel/launcher")", "/games/quorvel"},
        {"/my games/q", R"("/my games/q/launcher")", "/my games/q"},
        // Inside the quotes ", `, $ and \ take a backslash, then every
        // backslash of the value is doubled; % is doubled for the field codes.
        {"/g/\"q\"", R"("/g/\\"q\\"/launcher")", "/g/\"q\""},
        {"/g/$HOME`x`", R"("/g/\\$HOME\\`x\\`/launcher")", "/g/$HOME`x`"},
        {"/g/back\\slash", R"("/g/back\\\\slash/launcher")", R"(/g/back\\slash)"},
        {"/g/100%", R"("/g/100%%/launcher")", "/g/100%"},
        {"/g/two\nlines\ttab", R"("/g/two\nlines\ttab/launcher")", R"(/g/two\nlines\ttab)"},
        {"/g/Über 🎮", "\"/g/Über 🎮/launcher\"", "/g/Über 🎮"},
    };
    for (const auto& c : cases) {
        const fs::path folder(c.folder);
        auto entry = desktop_entry({folder / "launcher", folder, ICON}, "/icons/q.png");
        ASSERT_TRUE(entry.has_value()) << c.folder;
        EXPECT_NE(entry->find(std::string("\nExec=") + c.exec + "\n"), std::string::npos) << *entry;
        EXPECT_NE(entry->find(std::string("\nPath=") + c.path + "\n"), std::string::npos) << *entry;
    }
}

TEST(Shortcuts, AnEntryThatCannotBeMadeIsAWarningOnly) {
    TempDir dir;
    ScopedEnv home("HOME", (dir / "home").c_str());
    ScopedEnv data("XDG_DATA_HOME", (dir / "data").c_str());
    LogCapture log("launcher::relocate");

    // A folder name that is not UTF-8 cannot go into a desktop entry.
    const fs::path odd = dir / "caf\xe9";
    EXPECT_TRUE(update_shortcuts({odd / "launcher", odd, ICON}).empty());
    EXPECT_TRUE(log.contains("warning could not make a shortcut to the launcher: cannot describe"));
    EXPECT_TRUE(log.contains("path contains invalid UTF-8 characters"));
    EXPECT_FALSE(fs::exists(dir / "data" / "applications" / "quorvel-launcher.desktop"));

    // An applications "folder" that is a file.
    ScopedEnv other_data("XDG_DATA_HOME", (dir / "other").c_str());
    write_file(dir / "other" / "applications", "not a folder");
    EXPECT_TRUE(update_shortcuts({dir / "launcher", dir.path(), ICON}).empty());
    EXPECT_TRUE(log.contains("warning could not make a shortcut to the launcher: cannot create " +
                             (dir / "other" / "applications").string()));
    EXPECT_EQ(read_file(dir / "other" / "applications"), "not a folder");
}

}  // namespace

}  // namespace launcher
