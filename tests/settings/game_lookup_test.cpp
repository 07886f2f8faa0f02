/*
 * Checks how the game executable is found below a folder and how the stored configuration is
 * corrected from that at start. The tests build small trees holding a system folder with an
 * l2.exe, search them and compare the returned path in its on-disk spelling. The cases settle name
 * matching, search depth, links and folders that cannot be listed. The last test combines the
 * search with a launcher folder and a loaded configuration.
 */
#include <gtest/gtest.h>

#include "settings/config.h"
#include "settings/game_lookup.h"
#include "support/temp_dir.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;

class LocateTest : public ::testing::Test {
protected:
    TempDir root;
    // Just the name and kind of the file matter to these searches, so two bytes of content are
    // enough.
    void touch(const fs::path& relative) { write_file(root / relative, "MZ"); }
};

TEST_F(LocateTest, FindsTheStandardLayout) {
    touch("system/l2.exe");
    EXPECT_EQ(locate_game_exe(root.path()), root / "system/l2.exe");
    EXPECT_EQ(game_exe_in(root.path()), root / "system/l2.exe");
}

TEST_F(LocateTest, MatchesAnyAsciiCaseAndReturnsTheOnDiskCase) {
    touch("SyStEm/L2.EXE");
    EXPECT_EQ(locate_game_exe(root.path()), root / "SyStEm/L2.EXE");
    EXPECT_EQ(child_named(root.path(), "system"), root / "SyStEm");
    EXPECT_EQ(child_named(root.path(), "nothing"), std::nullopt);
}

// Both spellings exist side by side, so the result must not depend on which one the folder listing
// happens to return first.
TEST_F(LocateTest, ExactCaseWinsOverAFoldedMatch) {
    touch("System/l2.exe");
    touch("system/l2.exe");
    EXPECT_EQ(child_named(root.path(), "system"), root / "system");
}

TEST_F(LocateTest, OnlyAsciiLettersFold) {
    // "ſ" (U+017F) folds to "s" in full Unicode folding but not here.
    touch("\xC5\xBFystem/l2.exe");
    EXPECT_EQ(locate_game_exe(root.path()), std::nullopt);
}

TEST_F(LocateTest, NonUnicodeNamesNeverMatchTheFoldedPass) {
    // The invalid names stand beside a good one, so the search has to step over them and still
    // find the upper-case folder.
    touch("sys\xfftem/l2.exe");
    fs::create_directories(root / "other\xff");
    touch("SYSTEM/l2.exe");
    EXPECT_EQ(locate_game_exe(root.path()), root / "SYSTEM/l2.exe");
}

TEST_F(LocateTest, AFolderNamedL2ExeDoesNotCount) {
    fs::create_directories(root / "system/l2.exe");
    EXPECT_EQ(locate_game_exe(root.path()), std::nullopt);
}

TEST_F(LocateTest, FindsTheGameOneLevelDownButNotTwo) {
    touch("Client/system/l2.exe");
    EXPECT_EQ(locate_game_exe(root.path()), root / "Client/system/l2.exe");
    TempDir deeper;
    write_file(deeper / "a/b/system/l2.exe", "MZ");
    // Here the system folder is two levels below the start, in a/b, and the search goes down one
    // level at most.
    EXPECT_EQ(locate_game_exe(deeper.path()), std::nullopt);
}

TEST_F(LocateTest, FollowsLinks) {
    touch("real/system/l2.exe");
    fs::create_directory_symlink(root / "real", root / "alias");
    TempDir other;
    fs::create_directory_symlink(root / "real/system", other / "system");
    // The result keeps the path through the link and is not resolved to the real folder, so it
    // stays below the folder that was searched.
    EXPECT_EQ(locate_game_exe(other.path()), other / "system/l2.exe");
    // A dangling link named like the folder is not a folder.
    TempDir dangling;
    fs::create_directory_symlink(dangling / "gone", dangling / "system");
    EXPECT_EQ(locate_game_exe(dangling.path()), std::nullopt);
}

TEST_F(LocateTest, MissingOrUnlistableFoldersFindNothing) {
    EXPECT_EQ(locate_game_exe(root / "does-not-exist"), std::nullopt);
    touch("a-file");
    // Searching a regular file as if it were a folder gives no result, the same as a folder that
    // does not exist.
    EXPECT_EQ(locate_game_exe(root / "a-file"), std::nullopt);
}

TEST_F(LocateTest, AnUnreadableSubFolderIsSkipped) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    touch("locked/system/l2.exe");
    fs::permissions(root / "locked", fs::perms::none);
    EXPECT_EQ(locate_game_exe(root.path()), std::nullopt);
    // The rights are given back because the owner cannot list or empty the folder without them,
    // which would hinder its removal.
    fs::permissions(root / "locked", fs::perms::owner_all);
}

// A game found from the launcher's own folder wins over the configured folder. The stored
// executable path is not relied on in any of these cases: it is replaced by what the search finds.
TEST_F(LocateTest, GameLocationAtStart) {
    TempDir launcher_dir, configured;
    write_file(configured / "system/l2.exe", "MZ");
    LauncherConfig loaded{configured.path(), fs::path("/stale/l2.exe")};

    // Nothing beside the launcher: the configured folder is searched and the
    // stored executable is replaced.
    EXPECT_EQ(locate_game_at_start(loaded, launcher_dir.path()),
              (LauncherConfig{configured.path(), configured / "system/l2.exe"}));
    // Neither folder holds a game, so the stale executable is cleared while the configured install
    // folder is kept.
    EXPECT_EQ(locate_game_at_start({root.path(), fs::path("/stale/l2.exe")}, launcher_dir.path()),
              (LauncherConfig{root.path(), std::nullopt}));
    EXPECT_EQ(locate_game_at_start(loaded, std::nullopt),
              (LauncherConfig{configured.path(), configured / "system/l2.exe"}));

    // A game one level below the launcher: the launcher's folder itself is adopted.
    write_file(launcher_dir / "Client/system/l2.exe", "MZ");
    // The install folder becomes the launcher's folder and not Client, although the executable
    // path does lead through Client.
    EXPECT_EQ(locate_game_at_start(loaded, launcher_dir.path()),
              (LauncherConfig{launcher_dir.path(), launcher_dir / "Client/system/l2.exe"}));
}

}  // namespace

}  // namespace launcher
