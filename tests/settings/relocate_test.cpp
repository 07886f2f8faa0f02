/*
 * Checks how the launcher moves itself into the install folder. The fixture puts an executable
 * file into a download folder, and the tests call relocate_launcher_from with that path and a
 * target, then look at both places. The outcome is AlreadyInPlace, Moved, or Copied when the
 * original could not be deleted, and an error otherwise. A rename is the normal way, and a copy
 * followed by a deletion takes its place across file systems. The failure tests also make sure
 * that the original launcher is still there.
 */
#include "settings/relocate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;

// The paths build on one another, so root must stay first and downloads before launcher. The
// install folder is named but not created, which leaves that to the code under test.
class RelocateTest : public ::testing::Test {
protected:
    TempDir root;
    fs::path downloads = root / "Downloads";
    fs::path launcher = downloads / "quorvel-setup";
    fs::path install = root / "Games/quorvel";

    void SetUp() override {
        write_file(launcher, "launcher image");
        // The execute bit is set so that the tests can check that it survives both the rename and
        // the copy.
        fs::permissions(launcher, fs::perms::owner_all);
    }
};

TEST_F(RelocateTest, StartedFromTheInstallFolderItselfTouchesNothing) {
    fs::create_directories(install);
    write_file(install / "me", "x");
    EXPECT_EQ(relocate_launcher_from(install / "me", install), RelocateOutcome::AlreadyInPlace);
    // The same folder spelled differently: trailing separator, dot component, a link.
    EXPECT_EQ(relocate_launcher_from(install / "me", install.string() + "/"), RelocateOutcome::AlreadyInPlace);
    EXPECT_EQ(relocate_launcher_from(install / "me", root / "Games/./quorvel"), RelocateOutcome::AlreadyInPlace);
    fs::create_directory_symlink(install, root / "link");
    // Here the launcher's own path goes through the link while the target is the real folder.
    // Comparing the spelling alone would call them different and move the file onto itself.
    EXPECT_EQ(relocate_launcher_from(root / "link/me", install), RelocateOutcome::AlreadyInPlace);
    EXPECT_EQ(read_file(install / "me"), "x");
}

TEST_F(RelocateTest, SameVolumeMovesByRenameUnderItsOwnName) {
    auto outcome = relocate_launcher_from(launcher, install);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_EQ(*outcome, RelocateOutcome::Moved);
    EXPECT_FALSE(fs::exists(launcher));
    EXPECT_EQ(read_file(install / "quorvel-setup"), "launcher image");
    // A launcher that lost its execute permission on the way could not be started again from its
    // new place.
    EXPECT_TRUE((fs::status(install / "quorvel-setup").permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST_F(RelocateTest, ReplacesAnEarlierLauncherInTheInstallFolder) {
    // A regular file of the same name in the target is replaced, in contrast to a folder of that
    // name, which makes the move fail.
    write_file(install / "quorvel-setup", "old launcher");
    EXPECT_EQ(relocate_launcher_from(launcher, install), RelocateOutcome::Moved);
    EXPECT_EQ(read_file(install / "quorvel-setup"), "launcher image");
}

TEST_F(RelocateTest, AcrossFileSystemsCopiesThenDeletesTheOriginal) {
    // /dev/shm is a tmpfs, a different file system from the temp folder here.
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    // The device numbers show whether the two folders really lie on different file systems. If
    // they are equal, a plain rename would work and the copy path would not be tested.
    struct stat a{}, b{};
    stat(root.path().c_str(), &a);
    stat("/dev/shm", &b);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
    // The temporary folder's name is reused here. This folder lies outside root, so the test has
    // to remove it itself at the end.
    fs::path other_volume = fs::path("/dev/shm") / root.path().filename();
    fs::create_directories(other_volume);
    auto outcome = relocate_launcher_from(launcher, other_volume / "game");
    EXPECT_EQ(outcome, RelocateOutcome::Moved);
    EXPECT_FALSE(fs::exists(launcher));
    EXPECT_EQ(read_file(other_volume / "game/quorvel-setup"), "launcher image");
    EXPECT_TRUE((fs::status(other_volume / "game/quorvel-setup").permissions() & fs::perms::owner_exec) != fs::perms::none);
    fs::remove_all(other_volume);
}

TEST_F(RelocateTest, AnOriginalThatCannotBeDeletedIsLeftAsACopy) {
    if (geteuid() == 0) GTEST_SKIP() << "root deletes from read-only folders";
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    fs::path other_volume = fs::path("/dev/shm") / root.path().filename();
    // Deleting a file needs write permission on its folder, not on the file. Without it the
    // launcher can still be read and copied, but the original cannot be removed.
    fs::permissions(downloads, fs::perms::owner_read | fs::perms::owner_exec);
    LogCapture log("launcher::relocate");
    EXPECT_EQ(relocate_launcher_from(launcher, other_volume), RelocateOutcome::Copied);
    EXPECT_TRUE(fs::exists(launcher));
    // The leftover original is logged at debug level with its reason, because the relocation
    // itself has succeeded.
    EXPECT_TRUE(log.contains("debug left original launcher at " + launcher.string() + ": Permission denied"));
    // Write permission is restored so that the download folder can be emptied again.
    fs::permissions(downloads, fs::perms::owner_all);
    fs::remove_all(other_volume);
}

TEST_F(RelocateTest, Failures) {
    write_file(root / "blocker", "a file, not a folder");
    struct Case {
        // The executable path is passed as a result, so a failed lookup of the running program can
        // be handed in and must come back with its cause attached.
        Result<fs::path> executable;
        fs::path install_dir;
        std::string expected;
    };
    // The root path has no file name and a bare name has no parent folder, so both are refused
    // before anything is moved. In the last case a regular file blocks the creation of the install
    // folder.
    const Case cases[] = {
        {std::unexpected(Error("No such file or directory (os error 2)")), install,
         "cannot determine current executable: No such file or directory (os error 2)"},
        {fs::path("/"), install, "executable path has no file name"},
        {fs::path("launcher-alone"), install, "executable path has no parent"},
        {launcher, root / "blocker/game", "cannot create " + (root / "blocker/game").string() + ": "},
    };
    for (const auto& c : cases) {
        auto outcome = relocate_launcher_from(c.executable, c.install_dir);
        ASSERT_FALSE(outcome) << c.expected;
        // Just the start is compared, since the last expected text stops before the system's own
        // reason.
        EXPECT_TRUE(outcome.error().chain().starts_with(c.expected)) << outcome.error().chain();
    }
    EXPECT_TRUE(fs::exists(launcher));
}

TEST_F(RelocateTest, ACopyThatCannotBeWrittenFailsWithTheTarget) {
    // A folder stands where the launcher should go, so both the rename and
    // the copy are refused.
    fs::create_directories(install / "quorvel-setup/inside");
    auto outcome = relocate_launcher_from(launcher, install);
    ASSERT_FALSE(outcome);
    // The error names the full target path and speaks of the copy, which is the last attempt after
    // the refused rename.
    EXPECT_TRUE(outcome.error().chain().starts_with("cannot copy launcher to " + (install / "quorvel-setup").string() + ": "))
        << outcome.error().chain();
    EXPECT_TRUE(fs::exists(launcher));
}

TEST(SameFolder, ComparesComponentByComponent) {
    struct Case {
        fs::path a, b;
        bool same;
    };
    // These paths are not expected to exist, so the comparison has to manage without asking the
    // file system. Trailing and doubled separators do not count, but letter case does. Whole
    // components are compared, so "a" does not match "ab", and a parent folder does not match its
    // child.
    const Case cases[] = {
        {"/no/such/a", "/no/such/a/", true},
        {"/no//such/a", "/no/such/a", true},
        {"/no/such/a", "/no/such/A", false},
        {"/no/such/a", "/no/such/ab", false},
        {"/no/such", "/no/such/a", false},
        {"relative/x", "relative/x/", true},
    };
    for (const auto& c : cases) EXPECT_EQ(same_folder(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace

}  // namespace launcher
