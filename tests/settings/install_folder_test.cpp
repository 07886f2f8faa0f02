// Which folder an install goes into when the player chooses one: the chosen
// folder itself, or the game's own `quorvel` folder inside it.
#include <gtest/gtest.h>

#include <map>

#include "settings/install_folder.h"
#include "support/temp_dir.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;

TEST(InstallFolderFor, AFolderWithOtherThingsGetsTheGameInAFolderOfItsOwn) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // below the chosen folder; a name ending in "/" is a folder
        std::string expected;            // relative to the chosen folder
    };
    // Traces of the game keep the chosen folder: the executable in system, the same one level
    // down, the cache of an unfinished install, or an install record. Once the game sits in a
    // quorvel subfolder, that subfolder is the answer, so a repeated choice does not install a
    // second copy. Even an empty subfolder such as photos/ counts as other things.
    const Case cases[] = {
        {"empty", {}, ""},
        {"the player's files", {"letter.odt", "photos/cat.png"}, "quorvel"},
        {"only a folder", {"photos/"}, "quorvel"},
        {"the game in it", {"system/l2.exe", "letter.odt"}, ""},
        {"the game one level below", {"old-client/system/l2.exe"}, ""},
        {"an install cut short", {".launcher-cache/client.7z", "data/a.dat"}, ""},
        {"an install's record", {".launcher-record", "data/a.dat"}, ""},
        {"the own folder there already", {"quorvel/.launcher-cache/client.7z", "letter.odt"}, "quorvel"},
        {"the own folder with the game", {"quorvel/system/l2.exe", "letter.odt"}, "quorvel"},
        {"only the running launcher", {"launcher.exe"}, ""},
        {"the launcher among other files", {"launcher.exe", "letter.odt"}, "quorvel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const fs::path chosen = temp / "chosen";
        // Made explicitly because the "empty" case writes no file that would bring the folder into
        // being.
        fs::create_directories(chosen);
        for (const std::string& file : c.files) {
            if (file.ends_with("/"))
                fs::create_directories(chosen / file);
            else
                write_file(chosen / file, "MZ");
        }
        // Joining an empty name would add a trailing separator, and that path compares unequal to
        // chosen.
        const fs::path expected = c.expected.empty() ? chosen : chosen / c.expected;
        // The second argument names the running launcher, the one file that does not count as the
        // player's.
        EXPECT_EQ(install_folder_for(chosen, chosen / "launcher.exe"), expected);
    }
}

TEST(InstallFolderFor, AFolderNotThereYetIsTheInstallFolder) {
    TempDir temp;
    EXPECT_EQ(install_folder_for(temp / "new/games"), temp / "new/games");
}

TEST(InstallFolderFor, WithoutARunningLauncherEveryFileCounts) {
    TempDir temp;
    write_file(temp / "chosen/launcher.exe", "MZ");
    // The same launcher.exe that was ignored above is an ordinary file when no launcher is named,
    // so the game moves into quorvel.
    EXPECT_EQ(install_folder_for(temp / "chosen"), temp / "chosen/quorvel");
}

}  // namespace

}  // namespace launcher
