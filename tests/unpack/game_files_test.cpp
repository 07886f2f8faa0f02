// Which file of a client is the game, and finding it in an install folder.
// (The lookup's cases through the settings layer, letter case, links and
// listing order, are game_lookup_test's.)
#include <gtest/gtest.h>

#include "unpack/game_files.h"
#include "unpack/unpack_mark.h"
#include "support/temp_dir.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;

TEST(GameFiles, WhichEntryIsTheGame) {
    const std::pair<const char*, bool> cases[] = {
        {"system/l2.exe", true},
        {"SYSTEM/L2.EXE", true},
        {"System/l2.Exe", true},
        {"client/system/l2.exe", true},  // one folder down, as the lookup finds it
        {"a/b/system/l2.exe", false},    // two are too many
        {"l2.exe", false},
        {"system", false},
        {"system/l2.exe/x", false},
        {"systems/l2.exe", false},
        {"system/l2.exe.bak", false},
        {"../system/l2.exe", false},
        {"./system/l2.exe", false},
        {"/system/l2.exe", false},
        {"\xC5\xBFystem/l2.exe", false},  // only ASCII letters fold
        {"", false},
    };
    for (const auto& [relative, game] : cases) EXPECT_EQ(is_game_exe(fs::path(relative)), game) << relative;
}

TEST(GameFiles, FindsTheGameAtTheRootOrOneFolderDown) {
    TempDir root;
    EXPECT_EQ(find_game_exe(root.path()), std::nullopt);
    write_file(root / "Client/System/L2.exe", "MZ");
    EXPECT_EQ(find_game_exe(root.path()), root / "Client/System/L2.exe");
    write_file(root / "system/l2.exe", "MZ");
    EXPECT_EQ(find_game_exe(root.path()), root / "system/l2.exe");  // the root first
    EXPECT_EQ(game_exe_at(root.path()), root / "system/l2.exe");
    EXPECT_EQ(child_named(root.path(), "CLIENT"), root / "Client");

    // An unpack that began and did not finish: nothing counts.
    fs::create_directories(root / CACHE_DIR_NAME);
    ASSERT_TRUE(mark_unpack_started(root.path()));
    EXPECT_EQ(find_game_exe(root.path()), std::nullopt);
    EXPECT_EQ(game_exe_at(root.path()), std::nullopt);
}

}  // namespace

}  // namespace launcher
