/*
 * Exercises the platform layer against the real system: folder lookup, the executable's path, file
 * locks, file operations and the folder picker. Each test that touches files works in its own
 * temporary directory. Where the result depends on the environment, scoped variables steer it, so
 * PATH can hide every picker or offer a fake one. Failures are checked down to their text, which
 * carries the system's message and error number.
 */
#include "platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "temp_dir.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;
using platform::KnownFolder;

TEST(Platform, KnownFoldersFollowTheXdgVariables) {
    struct Case {
        const char* home;
        const char* config;
        const char* data;
        std::optional<fs::path> roaming, local, profile;
    };
    // An XDG value counts only if it is an absolute path: empty and "rel" both fall back to the
    // folders under HOME. A missing or relative HOME leaves all three folders without a value.
    const Case cases[] = {
        {"/home/p", nullptr, nullptr, "/home/p/.config", "/home/p/.local/share", "/home/p"},
        {"/home/p", "/cfg", "/dat", "/cfg", "/dat", "/home/p"},
        {"/home/p", "", "", "/home/p/.config", "/home/p/.local/share", "/home/p"},
        {"/home/p", "rel", "rel", "/home/p/.config", "/home/p/.local/share", "/home/p"},
        {nullptr, nullptr, nullptr, std::nullopt, std::nullopt, std::nullopt},
        {"home", nullptr, nullptr, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", c.home), config("XDG_CONFIG_HOME", c.config), data("XDG_DATA_HOME", c.data);
        EXPECT_EQ(platform::known_folder(KnownFolder::RoamingAppData), c.roaming);
        EXPECT_EQ(platform::known_folder(KnownFolder::LocalAppData), c.local);
        EXPECT_EQ(platform::known_folder(KnownFolder::Profile), c.profile);
    }
}

TEST(Platform, ModulePathIsThisExecutable) {
    auto path = platform::module_path();
    ASSERT_TRUE(path);
    // This ties the test to the name of its binary, so renaming the build target means changing it
    // here too.
    EXPECT_EQ(path->filename(), "platform_test");
    EXPECT_TRUE(path->is_absolute());
}

TEST(Platform, LockConflictsBetweenHandlesAndReleasesOnClose) {
    TempDir root;
    auto first = platform::open_for_lock(root / "l");
    // The same file is opened twice in one process on purpose: the lock must belong to the handle.
    // Classic POSIX record locks would fail here, since they never conflict within one process.
    auto second = platform::open_for_lock(root / "l");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(platform::try_lock_exclusive(*first), platform::LockAttempt::Locked);
    EXPECT_EQ(platform::try_lock_exclusive(*second), platform::LockAttempt::HeldElsewhere);
    first->close();
    EXPECT_EQ(platform::try_lock_exclusive(*second), platform::LockAttempt::Locked);
}

TEST(Platform, FileOperationsReportOsErrors) {
    TempDir root;
    write_file(root / "a", "A");
    write_file(root / "b", "B");
    // The target already exists and must be replaced. The source name is gone afterwards, which is
    // why the next rename fails.
    ASSERT_TRUE(platform::rename_replace(root / "a", root / "b"));
    EXPECT_EQ(read_file(root / "b"), "A");
    EXPECT_EQ(platform::rename_replace(root / "a", root / "c").error().chain(), "No such file or directory (os error 2)");

    ASSERT_TRUE(platform::copy_file_over(root / "b", root / "c"));
    write_file(root / "b", "B2");
    // The first copy creates the file and this one has to overwrite it.
    ASSERT_TRUE(platform::copy_file_over(root / "b", root / "c"));
    EXPECT_EQ(read_file(root / "c"), "B2");
    EXPECT_FALSE(platform::copy_file_over(root / "missing", root / "d"));

    ASSERT_TRUE(platform::remove_file(root / "c"));
    EXPECT_EQ(platform::remove_file(root / "c").error().chain(), "No such file or directory (os error 2)");

    // The link points back at its own directory, so loop/b and b are one file. Both sides are
    // resolved because the temporary directory may itself lie behind a link.
    fs::create_directory_symlink(root.path(), root / "loop");
    EXPECT_EQ(platform::canonical_path(root / "loop/b").value(), fs::canonical(root / "b"));
    EXPECT_FALSE(platform::canonical_path(root / "nothing"));
    // Opening for a lock creates a missing file, as the lock test relies on, but not its missing
    // parent folders.
    EXPECT_EQ(platform::open_for_lock(root / "no/such/dir/l").error().chain(), "No such file or directory (os error 2)");
}

TEST(Platform, PickFolderWithoutAnyPickerChangesNothing) {
    TempDir root;
    // PATH holds just an empty directory, so no picker program can be found.
    ScopedEnv path("PATH", root.path().c_str());
    EXPECT_EQ(platform::pick_folder("Choose install folder", root.path()), std::nullopt);
}

TEST(Platform, PickFolderUsesZenityAndReturnsItsAnswer) {
    TempDir root;
    fs::path zenity = root / "zenity";
    write_file(zenity, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (root / "args").string() + "\necho /chosen/folder\n");
    fs::permissions(zenity, fs::perms::owner_all);
    ScopedEnv path("PATH", root.path().c_str());
    EXPECT_EQ(platform::pick_folder("Choose install folder", fs::path("/start/here")), fs::path("/chosen/folder"));
    // The start folder is passed with a slash added, /start/here becoming /start/here/, and the
    // answer above comes back without its newline.
    EXPECT_EQ(read_file(root / "args"),
              "--file-selection\n--directory\n--title=Choose install folder\n--filename=/start/here/\n");
    // A cancelled dialog exits 1 and prints nothing.
    write_file(zenity, "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(platform::pick_folder("Choose install folder", std::nullopt), std::nullopt);
}

}  // namespace

}  // namespace launcher
