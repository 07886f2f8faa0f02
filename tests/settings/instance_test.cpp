/*
 * Checks the lock file that lets one launcher run at a time. A test takes the lock in its own
 * process and, where a rival is needed, forks a second one that reports its result through a pipe
 * and keeps its lock until it is killed. The outcome is Held, AlreadyRunning, or Unguarded when
 * the lock file cannot be used, in which case a warning is logged and the launcher goes on. The
 * lock belongs to the open handle and not to the existence of the file, which stays on disk.
 */
#include "settings/instance.h"

#include <gtest/gtest.h>
#include <filesystem>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;
using Kind = InstanceLock::Kind;

// A second launcher process: takes the lock, reports its result through a
// pipe, then holds the lock until killed.
struct OtherLauncher {
    pid_t pid = -1;
    Kind kind{};

    // Returns after the child has reported, so the kind is settled and the child already holds the
    // lock, if it got it, when the test continues.
    explicit OtherLauncher(const fs::path& lock_file) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            InstanceLock lock = acquire_instance_lock_at(lock_file);
            // The kind travels as a single byte, which is enough for a small enumeration and
            // cannot arrive in pieces.
            char result = static_cast<char>(lock.kind);
            (void)!write(fds[1], &result, 1);
            // The child sleeps here with the lock object still in scope, which keeps the lock
            // held. Leaving through _exit skips the destructors and exit handlers copied from the
            // test process.
            pause();
            _exit(0);
        }
        // The parent must drop its own copy of the write end. Otherwise the read below would wait
        // forever if the child died before writing, instead of seeing the end of the pipe.
        close(fds[1]);
        char result = 0;
        EXPECT_EQ(read(fds[0], &result, 1), 1);
        close(fds[0]);
        kind = static_cast<Kind>(result);
    }
    // Waits for the child to be gone before returning, so the system has closed its files and the
    // lock can be taken at once. Resetting the pid makes a second call harmless, which matters
    // because the destructor calls this again after a test has done so.
    void kill_hard() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~OtherLauncher() { kill_hard(); }
};

class InstanceTest : public ::testing::Test {
protected:
    TempDir root;
    FakeUserFolders folders{root.path()};
    fs::path lock_file = root / "config/quorvel/config/launcher.lock";
};

TEST_F(InstanceTest, FirstLauncherCreatesTheFolderAndAnEmptyLockFile) {
    InstanceLock lock = acquire_instance_lock();
    EXPECT_EQ(lock.kind, Kind::Held);
    EXPECT_TRUE(lock.handle.is_open());
    ASSERT_TRUE(fs::is_regular_file(lock_file));
    EXPECT_EQ(fs::file_size(lock_file), 0u);
    // Closing the handle gives up the lock without deleting the file, so a leftover lock file is
    // normal and does not mean that a launcher is running.
    lock.handle.close();
    EXPECT_TRUE(fs::exists(lock_file)) << "the lock file stays on disk";
}

TEST_F(InstanceTest, ASecondProcessSeesAlreadyRunningWithoutALogLine) {
    InstanceLock lock = acquire_instance_lock();
    ASSERT_EQ(lock.kind, Kind::Held);
    // The capture starts after the first lock was taken. It watches this process, while the
    // rival's result comes back through the pipe.
    LogCapture log("launcher::instance");
    OtherLauncher other(lock_file);
    EXPECT_EQ(other.kind, Kind::AlreadyRunning);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(lock.kind, Kind::Held) << "the first launcher is unaffected";
}

TEST_F(InstanceTest, ClosingTheHandleOrKillingTheHolderFreesTheLock) {
    {
        // The inner scope takes the lock and releases it by destruction. The child started next
        // can be Held only if that release worked.
        InstanceLock lock = acquire_instance_lock();
        ASSERT_EQ(lock.kind, Kind::Held);
    }
    OtherLauncher holder(lock_file);
    ASSERT_EQ(holder.kind, Kind::Held);
    EXPECT_EQ(acquire_instance_lock().kind, Kind::AlreadyRunning);
    holder.kill_hard();
    // A killed process runs no cleanup of its own, so this succeeds because the system releases
    // the lock together with the process.
    EXPECT_EQ(acquire_instance_lock().kind, Kind::Held);
}

TEST_F(InstanceTest, ExistingContentIsNeverTruncated) {
    // Opening the lock file must not empty it, since the path may already hold content that
    // somebody else put there.
    write_file(lock_file, "someone wrote this");
    InstanceLock lock = acquire_instance_lock();
    EXPECT_EQ(lock.kind, Kind::Held);
    EXPECT_EQ(read_file(lock_file), "someone wrote this");
}

TEST(InstanceLockUnusable, WarnsAndRunsUnguarded) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& root)> arrange;
    };
    // The first case blocks the lock file itself, the second the creation of the folder around it.
    // Both must end in the same warning and the same unguarded result.
    const Case cases[] = {
        {"a folder named launcher.lock",
         [](const fs::path& root) { fs::create_directories(root / "config/quorvel/config/launcher.lock/x"); }},
        {"a file where the configuration folder should be",
         [](const fs::path& root) { write_file(root / "config/quorvel", "x"); }},
    };
    for (const auto& c : cases) {
        // A fresh tree per case keeps the obstacle of one case from affecting the next.
        TempDir root;
        FakeUserFolders folders(root.path());
        c.arrange(root.path());
        const fs::path lock_file = root / "config/quorvel/config/launcher.lock";

        LogCapture log("launcher::instance");
        InstanceLock first = acquire_instance_lock();
        EXPECT_EQ(first.kind, Kind::Unguarded) << c.what;
        EXPECT_FALSE(first.handle.is_open());
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.what;
        // The reason between this prefix and the ending comes from the system and differs between
        // the cases, so the start, the error number mark and the end are checked separately.
        EXPECT_TRUE(lines[0].starts_with("warning could not use single-instance lock at " + lock_file.string() + ": "))
            << lines[0];
        EXPECT_NE(lines[0].find("(os error "), std::string::npos) << lines[0];
        EXPECT_TRUE(lines[0].ends_with("; continuing unguarded")) << lines[0];
        // With no guard a second launcher runs too.
        EXPECT_EQ(acquire_instance_lock().kind, Kind::Unguarded) << c.what;
    }
}

TEST(InstanceLockUnusable, AReadOnlyLockFile) {
    if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
    TempDir root;
    FakeUserFolders folders(root.path());
    const fs::path lock_file = root / "config/quorvel/config/launcher.lock";
    write_file(lock_file, "");
    // The file can be read but not written, so the lock attempt is refused with error 13 although
    // the file exists. Root is not bound by these bits, hence the skip above.
    fs::permissions(lock_file, fs::perms::owner_read);
    LogCapture log("launcher::instance");
    EXPECT_EQ(acquire_instance_lock().kind, Kind::Unguarded);
    EXPECT_TRUE(log.contains("Permission denied (os error 13); continuing unguarded"));
}

TEST_F(InstanceTest, WithoutKnownFoldersTheLockIsInTheWorkingFolder) {
    // With all three variables unset the configuration folder falls back to ".", so the lock path
    // depends on the working folder at the moment of the call.
    ScopedEnv home("HOME", nullptr), config("XDG_CONFIG_HOME", nullptr), data("XDG_DATA_HOME", nullptr);
    TempDir a, b;
    auto old = fs::current_path();
    fs::current_path(a.path());
    InstanceLock in_a = acquire_instance_lock();
    fs::current_path(b.path());
    InstanceLock in_b = acquire_instance_lock();
    // The old working folder is restored before the checks, so that the process is not left
    // standing in a temporary folder that is about to go away.
    fs::current_path(old);
    EXPECT_EQ(in_a.kind, Kind::Held);
    EXPECT_EQ(in_b.kind, Kind::Held) << "launchers in different working folders do not see each other";
    EXPECT_TRUE(fs::exists(a / "launcher.lock"));
    EXPECT_TRUE(fs::exists(b / "launcher.lock"));
}

}  // namespace

}  // namespace launcher
