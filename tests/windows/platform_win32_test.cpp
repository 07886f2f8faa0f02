// The Windows platform layer against the real Win32 API (run under Wine on
// the build machine): the lock between two processes, known folders, the
// file operations with their error texts, starting a program in its folder,
// text and path conversion, long paths.
//
// The executable doubles as the second process of the lock test: started with
// "--lock-probe PATH" it tries the lock on PATH and reports through its exit
// status.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/platform.h"
#include "settings/instance.h"
#include "windows/windows_test_support.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// Exit statuses of the lock probe.
constexpr DWORD PROBE_LOCKED = 10;
// The four statuses stay clear of 0 and 1. run_lock_probe returns 0 when no process could be
// started, and RUN_ALL_TESTS ends with 0 or 1, so neither can pass for a probe result.
constexpr DWORD PROBE_HELD_ELSEWHERE = 11;
constexpr DWORD PROBE_OPEN_FAILED = 12;
constexpr DWORD PROBE_LOCK_FAILED = 13;

// Runs in the second process, called by main before googletest is initialised, so it cannot use
// assertions and reports only through the returned status. The lock it may win lasts no longer
// than the process, which leaves the parent free to take it afterwards.
int lock_probe(const wchar_t* path) {
    auto file = platform::open_for_lock(fs::path(path));
    if (!file) return PROBE_OPEN_FAILED;
    auto attempt = platform::try_lock_exclusive(*file);
    if (!attempt) return PROBE_LOCK_FAILED;
    // A lock held by someone else is a successful attempt with the value HeldElsewhere, not an
    // error. That is why a refused lock and a failed call get separate statuses, 11 and 13.
    return *attempt == platform::LockAttempt::Locked ? PROBE_LOCKED : PROBE_HELD_ELSEWHERE;
}

using namespace windows_test;


// Uses EXPECT and not ASSERT because a googletest ASSERT returns without a value and does not
// compile in a function that returns one. On failure the test is marked failed and the caller goes
// on with an empty path.
fs::path this_executable() {
    auto path = platform::module_path();
    EXPECT_TRUE(path.has_value());
    return path ? *path : fs::path();
}

// Runs this executable again as the lock probe and returns its exit status.
DWORD run_lock_probe(const fs::path& lock_file) {
    // Both paths are quoted so that spaces in them do not split the command line; main accepts the
    // probe call only with exactly three arguments. The string is not const because CreateProcessW
    // may write to the command line buffer it is given.
    std::wstring command = L"\"" + this_executable().native() + L"\" --lock-probe \"" + lock_file.native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // With no application name, the first quoted item of the command line names the program.
    // Handle inheritance is off (FALSE), so the child gets no copy of the parent's lock handle and
    // has to open the file itself, as an unrelated launcher would.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        ADD_FAILURE() << "CreateProcessW: " << os_error_text(static_cast<int>(GetLastError()));
        return 0;
    }
    // The exit status means something only once the process has ended; before that
    // GetExitCodeProcess gives STILL_ACTIVE (259). The wait also ensures that the probe's own
    // handles are closed before the caller tries the lock again.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return status;
}

// Not in every SDK's headers.
constexpr int ELEVATION_REQUIRED_ERROR = 740;

// Builds the ending that the error texts are compared with: 5 gives " (os error 5)". The leading
// space belongs to it, so cutting the suffix off a text leaves the description without a trailing
// blank.
std::string suffix_for(int code) { return " (os error " + std::to_string(code) + ")"; }

bool ends_with(std::string_view text, std::string_view end) { return text.ends_with(end); }

// --- The lock ---------------------------------------------------------------------

TEST(Win32Lock, SecondProcessSeesTheLockUntilTheHandleCloses) {
    TempDir dir;
    const fs::path lock = dir / "launcher.lock";
    auto file = platform::open_for_lock(lock);
    ASSERT_TRUE(file.has_value()) << file.error().chain();
    auto attempt = platform::try_lock_exclusive(*file);
    ASSERT_TRUE(attempt.has_value()) << attempt.error().chain();
    EXPECT_EQ(*attempt, platform::LockAttempt::Locked);

    // The parent's handle is still open here, so the probe can open the file but not lock it.
    // Opening must therefore succeed while the lock is held, or the status would be
    // PROBE_OPEN_FAILED.
    EXPECT_EQ(run_lock_probe(lock), PROBE_HELD_ELSEWHERE);

    // Closing the handle is the only thing that changes between the two probe runs, so the move
    // from 11 to 10 shows that closing alone gives the lock up, with no separate unlock call.
    file->close();
    EXPECT_EQ(run_lock_probe(lock), PROBE_LOCKED);
    // The file stays, empty: the lock never writes to it.
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(fs::file_size(lock), 0u);
}

// The lock belongs to the handle and not to the process: both opens succeed, and the second handle
// is refused although the same process holds the first. HeldElsewhere therefore does not always
// mean another process.
TEST(Win32Lock, SecondHandleInTheSameProcessIsRefused) {
    TempDir dir;
    const fs::path lock = dir / "launcher.lock";
    auto first = platform::open_for_lock(lock);
    auto second = platform::open_for_lock(lock);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(platform::try_lock_exclusive(*first).value(), platform::LockAttempt::Locked);
    auto attempt = platform::try_lock_exclusive(*second);
    ASSERT_TRUE(attempt.has_value()) << attempt.error().chain();
    EXPECT_EQ(*attempt, platform::LockAttempt::HeldElsewhere);
}

TEST(Win32Lock, ExistingContentIsKept) {
    TempDir dir;
    const fs::path lock = dir / "launcher.lock";
    write_file(lock, "left by someone else");
    {
        // The inner block destroys the file object, and with it the handle, before the content is
        // read back, so the read does not run into an open and locked file.
        auto file = platform::open_for_lock(lock);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(platform::try_lock_exclusive(*file).value(), platform::LockAttempt::Locked);
    }
    EXPECT_EQ(read_file(lock), "left by someone else");
}

TEST(Win32Lock, UnusableLockFilesAreErrorsWithTheSystemText) {
    TempDir dir;
    const fs::path folder = dir / "folder.lock";
    fs::create_directory(folder);
    const fs::path no_parent = dir / "missing" / "launcher.lock";
    // These checks have to come before the acquire_instance_lock_at calls below. The call for
    // no_parent creates the folder "missing", after which opening that path would no longer fail.
    for (const auto& path : {folder, no_parent}) {
        SCOPED_TRACE(path.string());
        auto file = platform::open_for_lock(path);
        ASSERT_FALSE(file.has_value());
        EXPECT_NE(file.error().chain().find(" (os error "), std::string::npos) << file.error().chain();
    }
    // The instance lock creates missing folders, but a folder in the lock
    // file's place leaves it unguarded.
    EXPECT_EQ(acquire_instance_lock_at(folder).kind, InstanceLock::Kind::Unguarded);
    EXPECT_EQ(acquire_instance_lock_at(no_parent).kind, InstanceLock::Kind::Held);
}

TEST(Win32Lock, AReadOnlyLockFileLeavesTheLauncherUnguarded) {
    TempDir dir;
    const fs::path read_only = dir / "launcher.lock";
    write_file(read_only, "");
    ASSERT_TRUE(SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
    auto file = platform::open_for_lock(read_only);
    // Remembered now because file is overwritten below, while the decision to skip comes at the
    // very end. GTEST_SKIP returns from the test, so skipping earlier would leave the read-only
    // attribute set.
    const bool opened = file.has_value();
    if (!opened) {
        EXPECT_TRUE(ends_with(file.error().chain(), suffix_for(ERROR_ACCESS_DENIED))) << file.error().chain();
        EXPECT_EQ(acquire_instance_lock_at(read_only).kind, InstanceLock::Kind::Unguarded);
    }
    // Assigning an error destroys any open file inside the expected object and so closes its
    // handle. If the open had failed, this merely replaces one error with another.
    file = std::unexpected(Error("closed"));
    // Windows refuses to delete a file that carries the read-only attribute, so it is cleared
    // before the temporary folder goes out of scope.
    SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_NORMAL);
    // Wine run by root maps the attribute to Unix permissions, which root
    // ignores.
    if (opened) GTEST_SKIP() << "this system lets the read-only file be opened for writing";
}

TEST(Win32Lock, InstanceLockReportsAlreadyRunningFromAnotherProcess) {
    // acquire_instance_lock_at is the instance module's seam for its path.
    TempDir dir;
    // The folder "config" does not exist yet, so the first acquire also has to create it. The lock
    // is then checked from another process and from a second handle in this one, and once more
    // after the first handle is closed.
    const fs::path lock = dir / "config" / "launcher.lock";
    InstanceLock held = acquire_instance_lock_at(lock);
    ASSERT_EQ(held.kind, InstanceLock::Kind::Held) << "the first launcher gets the lock";
    EXPECT_EQ(run_lock_probe(lock), PROBE_HELD_ELSEWHERE);
    EXPECT_EQ(acquire_instance_lock_at(lock).kind, InstanceLock::Kind::AlreadyRunning);
    held.handle.close();
    EXPECT_EQ(acquire_instance_lock_at(lock).kind, InstanceLock::Kind::Held);
}

// --- Known folders and the module path ---------------------------------------------

TEST(Win32Folders, KnownFoldersResolveToExistingFolders) {
    std::vector<fs::path> seen;
    for (auto folder : {platform::KnownFolder::RoamingAppData, platform::KnownFolder::LocalAppData,
                        platform::KnownFolder::Profile}) {
        auto path = platform::known_folder(folder);
        ASSERT_TRUE(path.has_value());
        EXPECT_TRUE(path->is_absolute()) << path->string();
        EXPECT_TRUE(fs::is_directory(*path)) << path->string();
        seen.push_back(*path);
    }
    // The indexes follow the order of the list above: 0 is roaming data, 1 is local data and 2 is
    // the profile. Adding a folder or changing the order there means changing the numbers here and
    // in the loop below.
    EXPECT_NE(seen[0], seen[1]) << "roaming and local application data are different folders";
    // Both application-data folders live inside the profile.
    for (int i = 0; i < 2; ++i) {
        // Compares the paths component by component and stops at the first difference or at the
        // end of the shorter one. Reaching the profile's end means all its parts matched. A plain
        // string prefix test would wrongly accept C:\Users\me2 as lying under C:\Users\me. The
        // comparison is by exact letter case.
        auto [end, rest] = std::mismatch(seen[2].begin(), seen[2].end(), seen[i].begin(), seen[i].end());
        EXPECT_EQ(end, seen[2].end()) << seen[i].string() << " is not under " << seen[2].string();
    }
}

TEST(Win32Folders, ModulePathIsThisExecutable) {
    auto path = platform::module_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->is_absolute());
    // The name is fixed here, so renaming the test program in the build makes this check fail.
    EXPECT_EQ(path->filename(), "platform_win32_test.exe");
    EXPECT_TRUE(fs::is_regular_file(*path));
}

// --- Files ------------------------------------------------------------------------------

TEST(Win32Files, RenameReplacesAndMovesTheFile) {
    TempDir dir;
    struct Case {
        const char* name;
        bool target_exists;
    };
    for (const Case& c : {Case{"onto nothing", false}, Case{"over an older file", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path from = dir / L"launcher \u00fc.exe";
        // The names hold a letter outside ASCII and a character that takes two UTF-16 units, so a
        // conversion through a narrow code page on the way to the system would show up as a
        // failure.
        const fs::path to = dir / L"game \U0001F3AE" / L"launcher \u00fc.exe";
        fs::create_directories(to.parent_path());
        write_file(from, "new launcher");
        // The old content is longer than the new one on purpose. If the target were overwritten in
        // place without being cut to length, the tail of the old text would remain and the content
        // check would fail.
        if (c.target_exists) write_file(to, "old launcher, longer than the new one");
        auto renamed = platform::rename_replace(from, to);
        ASSERT_TRUE(renamed.has_value()) << renamed.error().chain();
        EXPECT_FALSE(fs::exists(from));
        EXPECT_EQ(read_file(to), "new launcher");
        fs::remove(to);
    }
}

TEST(Win32Files, CopyOverwritesAndKeepsTheOriginal) {
    TempDir dir;
    const fs::path from = dir / "launcher.exe";
    const fs::path to = dir / "launcher copy.exe";
    write_file(from, "launcher");
    write_file(to, "an older and longer launcher");
    ASSERT_TRUE(platform::copy_file_over(from, to).has_value());
    EXPECT_EQ(read_file(to), "launcher");
    EXPECT_EQ(read_file(from), "launcher");
}

TEST(Win32Files, CopyOfARunningExecutableWorksWhereDeletingItFails) {
    // What relocation meets when the rename is refused: the running launcher
    // can be copied but not deleted.
    TempDir dir;
    const fs::path copy = dir / "copy.exe";
    const fs::path self = this_executable();
    ASSERT_TRUE(platform::copy_file_over(self, copy).has_value());
    EXPECT_EQ(fs::file_size(copy), fs::file_size(self));
    // Windows normally refuses to delete the file of a running program, and this process is
    // running from self. The copy has to be made first, since a system that allows the deletion
    // leaves nothing to copy.
    auto removed = platform::remove_file(self);
    if (removed) GTEST_SKIP() << "this system lets a running executable be deleted";
    EXPECT_TRUE(ends_with(removed.error().chain(), suffix_for(ERROR_ACCESS_DENIED)) ||
                ends_with(removed.error().chain(), suffix_for(ERROR_SHARING_VIOLATION)))
        << removed.error().chain();
}

TEST(Win32Files, RemoveDeletesOneFile) {
    TempDir dir;
    const fs::path file = dir / L"\u2014.txt";
    write_file(file, "x");
    ASSERT_TRUE(platform::remove_file(file).has_value());
    EXPECT_FALSE(fs::exists(file));
}

// Each failing file operation carries the system's text and code.
TEST(Win32Files, FailuresCarryTheSystemErrorCode) {
    TempDir dir;
    const fs::path missing = dir / "missing.exe";
    const fs::path elsewhere = dir / "no such folder" / "launcher.exe";
    const fs::path folder = dir / "a folder";
    fs::create_directory(folder);
    write_file(dir / "present.exe", "x");
    struct Case {
        const char* name;
        Result<> result;
        std::vector<int> codes;  // any of these
    };
    // The operations run while the array is being filled, from top to bottom, and the loop below
    // only inspects the stored results. The order is harmless because each operation is expected
    // to fail: present.exe is still there for the copy after the rename into a missing folder was
    // refused.
    const Case cases[] = {
        {"rename of a missing file", platform::rename_replace(missing, dir / "b.exe"), {ERROR_FILE_NOT_FOUND}},
        {"rename into a missing folder", platform::rename_replace(dir / "present.exe", elsewhere),
         {ERROR_PATH_NOT_FOUND}},
        {"copy of a missing file", platform::copy_file_over(missing, dir / "b.exe"), {ERROR_FILE_NOT_FOUND}},
        {"copy into a missing folder", platform::copy_file_over(dir / "present.exe", elsewhere),
         {ERROR_PATH_NOT_FOUND}},
        {"delete of a missing file", platform::remove_file(missing), {ERROR_FILE_NOT_FOUND}},
        {"delete of a folder", platform::remove_file(folder), {ERROR_ACCESS_DENIED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result.has_value());
        const std::string text = c.result.error().chain();
        bool matched = false;
        for (int code : c.codes) matched = matched || ends_with(text, suffix_for(code));
        EXPECT_TRUE(matched) << text;
        // The marker must not stand at position 0, because a text that begins with it would have
        // only a code and no description.
        EXPECT_GT(text.find(" (os error "), 0u) << "a description comes first: " << text;
    }
}

TEST(Win32Files, CanonicalPathNormalisesCaseSeparatorsAndDots) {
    TempDir dir;
    fs::create_directories(dir / L"Game \u00c9" / "System");
    // The reference value comes from canonical_path itself and not from dir, because the temporary
    // folder may be spelled differently from its canonical form. The checks after it test the
    // reference on its own before the variants are compared with it.
    auto expected = platform::canonical_path(dir / L"Game \u00c9" / "System");
    ASSERT_TRUE(expected.has_value()) << expected.error().chain();
    EXPECT_FALSE(expected->native().starts_with(L"\\\\?\\")) << "an ordinary drive path has no \\\\?\\ prefix";
    EXPECT_TRUE(expected->is_absolute());
    EXPECT_EQ(expected->filename(), "System");

    const fs::path variants[] = {
        dir / L"game \u00c9" / "SYSTEM",  // other letter case (ASCII letters)
        dir / L"Game \u00c9" / "System" / "",
        dir / L"Game \u00c9" / "." / "System",
        dir / L"Game \u00c9" / "System" / ".." / "System",
        fs::path(dir.path().native() + L"/Game \u00c9/System"),  // forward slashes
    };
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.string());
        auto canonical = platform::canonical_path(variant);
        ASSERT_TRUE(canonical.has_value()) << canonical.error().chain();
        // Compares the native strings and not the path objects. Path comparison works by component
        // and would not notice a forward slash left where the other has a backslash.
        EXPECT_EQ(canonical->native(), expected->native());
    }
}

TEST(Win32Files, CanonicalPathOfAFileAndOfSomethingMissing) {
    TempDir dir;
    write_file(dir / "l2.exe", "x");
    auto file = platform::canonical_path(dir / "L2.EXE");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->filename(), "l2.exe") << "the stored letter case";

    auto missing = platform::canonical_path(dir / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(ends_with(missing.error().chain(), suffix_for(ERROR_FILE_NOT_FOUND))) << missing.error().chain();
}

TEST(Win32Files, CanonicalPathOfANonexistentDrive) {
    // An install folder on a drive that does not exist.
    for (wchar_t drive = L'Q'; drive <= L'Y'; ++drive) {
        const std::wstring root = std::wstring(1, drive) + L":\\";
        // Skips letters that are in use; the root needs its trailing backslash for GetDriveTypeW.
        // The first free letter decides the test and the function returns, so one drive is checked
        // and not all nine.
        if (GetDriveTypeW(root.c_str()) != DRIVE_NO_ROOT_DIR) continue;
        auto canonical = platform::canonical_path(fs::path(root + L"quorvel"));
        ASSERT_FALSE(canonical.has_value());
        EXPECT_NE(canonical.error().chain().find(" (os error "), std::string::npos);
        return;
    }
    GTEST_SKIP() << "every drive letter from Q to Y is in use";
}

// Paths longer than MAX_PATH (260 units) work through the "\\?\" form, and
// canonical_path keeps that form for them so the result still reaches the file.
TEST(Win32Files, LongPaths) {
    TempDir dir;
    fs::path deep = dir.path();
    // Each round adds 43 UTF-16 units: a separator, 40 letters and two units for the character
    // outside the BMP. Starting from 50 units, five rounds give 265 and the sixth gives 308, which
    // ends the loop. A single name has 42 units, well under the usual limit of 255 for one
    // component.
    for (int i = 0; deep.native().size() < 300; ++i) {
        deep /= std::wstring(40, L'a' + i) + L"\U0001F3AE";
        // CreateDirectoryW makes one level per call, so the folder is created in each round. The
        // prefixed form is built just for the call; deep itself stays unprefixed and keeps
        // growing.
        ASSERT_TRUE(CreateDirectoryW(TempDir::long_form(deep).c_str(), nullptr));
    }
    const fs::path from = TempDir::long_form(deep / "launcher.exe");
    const fs::path to = TempDir::long_form(deep / "moved.exe");
    const fs::path copy = TempDir::long_form(deep / "copied.exe");
    write_file(from, "launcher");

    ASSERT_TRUE(platform::rename_replace(from, to).has_value());
    ASSERT_TRUE(platform::copy_file_over(to, copy).has_value());
    EXPECT_EQ(read_file(copy), "launcher");

    auto canonical = platform::canonical_path(copy);
    ASSERT_TRUE(canonical.has_value()) << canonical.error().chain();
    EXPECT_TRUE(canonical->native().starts_with(L"\\\\?\\")) << "too long for the ordinary form";
    EXPECT_EQ(canonical->filename(), "copied.exe");
    // Passing the canonical path back to remove_file shows that the result is usable as it stands.
    // The check below then looks at the original spelling, so both names must have reached the
    // same file.
    ASSERT_TRUE(platform::remove_file(*canonical).has_value());
    EXPECT_FALSE(fs::exists(copy));

    auto lock = platform::open_for_lock(TempDir::long_form(deep / "launcher.lock"));
    ASSERT_TRUE(lock.has_value()) << lock.error().chain();
    EXPECT_EQ(platform::try_lock_exclusive(*lock).value(), platform::LockAttempt::Locked);
}

// --- Starting a program --------------------------------------------------------------

// What the child program recorded: its working folder and its arguments.
struct ChildReport {
    DWORD pid = 0;
    std::string cwd;
    std::vector<std::string> argv;
};

// Looks for the report every 100 ms, up to 600 times, and returns nothing if it never appears.
// Once the file exists it can be read at once, because the child renames it into place only after
// writing all of it.
std::optional<ChildReport> wait_for_child_report(const fs::path& folder) {
    const fs::path report = folder / "started.txt";
    // Not a timing assertion: the child gets a generous minute to start.
    for (int i = 0; i < 600 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!fs::exists(report)) return std::nullopt;
    std::ifstream in(report, std::ios::binary);
    ChildReport result;
    std::string pid;
    std::getline(in, pid);
    result.pid = static_cast<DWORD>(std::stoul(pid));
    std::getline(in, result.cwd);
    // Reads one argument per line up to the closing "end", which is not stored. The format has no
    // escaping, so a test must not pass an argument that contains a line break or is just the word
    // "end".
    for (std::string line; std::getline(in, line) && line != "end";) result.argv.push_back(line);
    return result;
}

TEST(Win32Start, StartsTheProgramInItsFolderWithExactlyTheArgument) {
    TempDir dir;
    // A game folder with spaces and characters outside the BMP in its name.
    const fs::path folder = dir / L"My Game \U0001F3AE" / "system";
    fs::create_directories(folder);
    const fs::path game = folder / "l2.exe";
    // The child program must be built into the same folder as this test. It is copied under the
    // game's name into the temporary folder, so its report and its working folder belong to this
    // test alone.
    const fs::path child = this_executable().parent_path() / "windows_child.exe";
    ASSERT_TRUE(fs::exists(child)) << child.string();
    fs::copy_file(child, game);

    const fs::path our_cwd = fs::current_path();
    auto started = platform::start_program(game, "IP=198.51.100.20", folder);
    ASSERT_TRUE(started.has_value()) << started.error().text;
    EXPECT_EQ(fs::current_path(), our_cwd) << "the launcher's own working folder is left alone";

    auto report = wait_for_child_report(folder);
    ASSERT_TRUE(report.has_value()) << "the program did not start";
    // Let it end, so that its folder can be removed.
    if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, report->pid)) {
        WaitForSingleObject(process, 60000);
        CloseHandle(process);
    }
    // Two entries mean the program name and one argument, so nothing was added and the text was
    // not split.
    ASSERT_EQ(report->argv.size(), 2u);
    EXPECT_EQ(report->argv[1], "IP=198.51.100.20");
    // The working folder is the game's own, in whatever spelling the system
    // gives it.
    EXPECT_EQ(platform::canonical_path(fs::u8path(report->cwd)).value(), platform::canonical_path(folder).value());
    // The child writes UTF-8, so u8path is needed: a path built from a plain narrow string would
    // be read in another encoding and could lose the character in the folder's name. Both sides go
    // through canonical_path so that only the file counts, not its spelling.
    EXPECT_EQ(platform::canonical_path(fs::u8path(report->argv[0])).value(), platform::canonical_path(game).value());
}

TEST(Win32Start, AMissingProgramIsReportedWithItsCode) {
    TempDir dir;
    // Neither the program nor its folder exists here, as the temporary folder is still empty.
    auto started = platform::start_program(dir / "system" / "l2.exe", "IP=198.51.100.20", dir / "system");
    ASSERT_FALSE(started.has_value());
    // Windows reports the missing file; Wine without a display reports the
    // error box it could not show instead. Either way the code and the text
    // agree.
    EXPECT_NE(started.error().code, 0u);
    EXPECT_TRUE(ends_with(started.error().text, suffix_for(static_cast<int>(started.error().code))))
        << started.error().text;
}

// --- Error texts ------------------------------------------------------------------------

TEST(Win32ErrorText, SystemDescriptionThenTheCode) {
    // The system's macros are of type long, and the braces turn them into int so that the list has
    // a single element type. They also refuse to compile a constant that does not fit.
    for (int code : {int{ERROR_FILE_NOT_FOUND}, int{ERROR_PATH_NOT_FOUND}, int{ERROR_ACCESS_DENIED},
                     int{ERROR_SHARING_VIOLATION}, int{ERROR_LOCK_VIOLATION}, ELEVATION_REQUIRED_ERROR,
                     int{ERROR_CANCELLED}}) {
        SCOPED_TRACE(code);
        const std::string text = os_error_text(code);
        const std::string suffix = suffix_for(code);
        ASSERT_TRUE(ends_with(text, suffix)) << text;
        // What is left after cutting off the suffix is the system's description. For code 5 the
        // suffix is 13 characters long, and everything before it must be free of line breaks and
        // of a trailing blank.
        const std::string description = text.substr(0, text.size() - suffix.size());
        EXPECT_FALSE(description.empty());
        EXPECT_EQ(description.find_first_of("\r\n"), std::string::npos) << "no line breaks: " << text;
        EXPECT_NE(description.back(), ' ');
    }
}

TEST(Win32ErrorText, MatchesTheSystemsOwnDescription) {
    wchar_t buffer[512];
    // Asks for the message directly, with language 0 for the system's default choice.
    // IGNORE_INSERTS keeps placeholders such as %1 as text, since no arguments are supplied. The
    // count returned leaves out the terminator, and the message usually ends in a line break,
    // which is trimmed before comparing.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   ERROR_ACCESS_DENIED, 0, buffer, 512, nullptr);
    ASSERT_GT(n, 0u);
    std::wstring wide(buffer, n);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) wide.pop_back();
    char utf8[1024];
    // The length -1 makes the conversion include the terminating zero, so utf8 can be used as a C
    // string below. A result of 0 means the conversion failed.
    const int m = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, utf8, sizeof utf8, nullptr, nullptr);
    ASSERT_GT(m, 0);
    EXPECT_EQ(os_error_text(ERROR_ACCESS_DENIED), std::string(utf8) + " (os error 5)");
}

TEST(Win32ErrorText, UnknownCodesStillNameTheCode) {
    // The hexadecimal value is 536875572 in decimal. It has bit 29 set, which Windows reserves for
    // codes defined by applications, so the system has no message for it and the fallback text is
    // used.
    EXPECT_EQ(os_error_text(0x20001234), "Unknown error (os error 536875572)");
}

TEST(Win32ErrorText, TheDeclinedConsentCodeIsErrorCancelled) {
    // start_program reports a declined elevation prompt as this code; the
    // launch turns it into the "Launch cancelled" text.
    EXPECT_EQ(platform::START_CANCELLED_BY_USER, static_cast<std::uint32_t>(ERROR_CANCELLED));
    EXPECT_TRUE(ends_with(os_error_text(ERROR_CANCELLED), " (os error 1223)"));
}

TEST(Win32ErrorText, ErrnoValuesGetTheCRuntimesTextAndSystemCodesTheSystems) {
    // The same numbers mean different things to the C runtime and to the
    // system: 28 is a full disk to one and "out of paper" to the other.
    EXPECT_EQ(errno_error_text(ENOSPC), "No space left on device (os error 28)");
    EXPECT_EQ(errno_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(errno_error_text(EACCES), "Permission denied (os error 13)");
    // The same number must give two different texts, which fails if one function ever starts to
    // forward to the other.
    EXPECT_NE(os_error_text(28), errno_error_text(28));
    // std::filesystem's codes carry their kind.
    EXPECT_EQ(fs_error(std::error_code(ENOSPC, std::generic_category())).chain(),
              "No space left on device (os error 28)");
    // The category chooses the text: a generic code is treated as an errno value and a system code
    // as a Windows error. Looking at the number alone would mix the two up.
    EXPECT_EQ(fs_error(std::error_code(ERROR_DISK_FULL, std::system_category())).chain(),
              os_error_text(ERROR_DISK_FULL));
    std::error_code missing;
    // Only the error it reports is wanted, not a size.
    (void)std::filesystem::file_size(L"C:\\no such folder\\no such file", missing);
    // The path fails in its folder part, and standard libraries differ in the category and code
    // they report for that. The check therefore accepts the errno text or either of the two
    // Windows texts.
    ASSERT_TRUE(missing);
    const std::string text = fs_error(missing).chain();
    EXPECT_TRUE(text == errno_error_text(ENOENT) || text == os_error_text(ERROR_PATH_NOT_FOUND) ||
                text == os_error_text(ERROR_FILE_NOT_FOUND))
        << text;
}

// --- Text and path conversion ----------------------------------------------------------

TEST(Win32Wide, Utf8TextBecomesUtf16) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    };
    // For U+1F3AE, subtracting 0x10000 leaves 0xF3AE; the upper ten bits, 0x3C, give 0xD83C and
    // the lower ten, 0x3AE, give 0xDFAE. The literal with the malformed byte is written in two
    // pieces because "b" is a hexadecimal digit and would otherwise become part of the escape.
    const Case cases[] = {
        {"", L""},
        {"IP=198.51.100.20", L"IP=198.51.100.20"},
        {"Choose install folder", L"Choose install folder"},
        {"\xc3\xa9", L"\u00e9"},
        {"The launcher is already running \xe2\x80\x94 check your taskbar.",
         L"The launcher is already running \u2014 check your taskbar."},
        {"\xf0\x9f\x8e\xae", std::wstring{wchar_t(0xD83C), wchar_t(0xDFAE)}},  // U+1F3AE, a surrogate pair
        {"a\xff" "b", L"a\uFFFD" L"b"},                                          // malformed byte
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        const std::wstring wide = platform::to_wide(std::string_view(c.utf8));
        EXPECT_EQ(wide, c.wide);
        EXPECT_EQ(wide.c_str()[wide.size()], L'\0');
    }
}

TEST(Win32Wide, PathsKeepTheirUnitsEvenUnpairedSurrogates) {
    // 0xD800 is followed by "x" and 0xDFAE is preceded by it, so neither half has a partner.
    // Malformed text is replaced with U+FFFD, but a path must keep such units, or it would name a
    // different file.
    const std::wstring units{L'C', L':', L'\\', wchar_t(0xD800), L'x', wchar_t(0xDFAE), L'\\', L'y'};
    EXPECT_EQ(platform::to_wide(fs::path(units)), units);
    EXPECT_EQ(platform::to_wide(fs::path()), L"");
}

TEST(Win32Wide, AFileWithAnUnpairedSurrogateInItsNameCanBeMovedAndRemoved) {
    TempDir dir;
    const fs::path odd = dir / std::wstring{L'g', wchar_t(0xDC00), L'.', L'e', L'x', L'e'};
    HANDLE h = CreateFileW(odd.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    // NTFS holds any UTF-16 unit sequence; Wine's Unix file names are UTF-8,
    // which has no encoding for a lone surrogate.
    if (h == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this file system cannot hold an unpaired surrogate";
    // The handle was opened without any sharing, so it has to be closed before the rename, which
    // would otherwise fail with a sharing violation.
    CloseHandle(h);
    const fs::path moved = dir / std::wstring{L'm', wchar_t(0xD800)};
    ASSERT_TRUE(platform::rename_replace(odd, moved).has_value());
    ASSERT_TRUE(platform::remove_file(moved).has_value());
    EXPECT_FALSE(fs::exists(moved));
}

}  // namespace

}  // namespace launcher

int main(int argc, char** argv) {
    int wargc = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    // The arguments are taken from the wide command line because the narrow argv can lose
    // characters from the path. The probe is handled before googletest starts, so the second
    // process runs no tests and its exit status is purely the probe's answer.
    if (wargv != nullptr && wargc == 3 && std::wcscmp(wargv[1], L"--lock-probe") == 0) return launcher::lock_probe(wargv[2]);
    LocalFree(wargv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "support/positional_io_cases.h"

// The test bodies are templates that receive the temporary folder type, so the cases do not depend
// on this platform's helper. Standing after main does no harm: TEST registers its test during
// static initialisation, before main runs.
TEST(Win32PositionalIo, ThreadsWriteDisjointRangesOfOneHandle) {
    positional_io_cases::threads_write_disjoint_ranges_of_one_handle<launcher::windows_test::TempDir>();
}

TEST(Win32PositionalIo, FailuresCarryTheSystemText) {
    positional_io_cases::failures_carry_the_system_text<launcher::windows_test::TempDir>();
}

TEST(Win32PositionalIo, APunchedRangeReadsAsZerosOrTheFileStays) {
    positional_io_cases::a_punched_range_reads_as_zeros_or_the_file_stays<launcher::windows_test::TempDir>();
}
