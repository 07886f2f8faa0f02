/*
 * Runs the platform layer against the real system, with temporary folders, environment variables,
 * threads, signals and /proc, and compares values and error texts with what Linux gives. Several
 * tests walk a table of cases in a loop, so a new rule is usually a new row. Calls that can fail
 * return a result whose error is read through chain(), which ends in the system's own text and
 * number. The environment and the signal handling belong to the whole process, so the tests change
 * them only within a scope. The process has to start in the C locale, and the executable has to be
 * named platform_test.
 */
#include "base/platform.h"

#include <gtest/gtest.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <cwchar>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "support/positional_io_cases.h"
#include "support/refused_threads.h"
#include "support/temp_dir.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;
using platform::KnownFolder;
using namespace std::chrono_literals;

// An XDG variable counts only when it holds an absolute path: the empty and the relative rows both
// fall back to the folder under HOME. A relative HOME is as good as none, and then even the
// profile folder has no answer.
TEST(Platform, KnownFoldersFollowTheXdgVariables) {
    struct Case {
        const char* home;
        const char* config;
        const char* data;
        // The expected answers; nullopt means that no folder can be named.
        std::optional<fs::path> roaming, local, profile;
    };
    const Case cases[] = {
        {"/home/p", nullptr, nullptr, "/home/p/.config", "/home/p/.local/share", "/home/p"},
        {"/home/p", "/cfg", "/dat", "/cfg", "/dat", "/home/p"},
        {"/home/p", "", "", "/home/p/.config", "/home/p/.local/share", "/home/p"},
        {"/home/p", "rel", "rel", "/home/p/.config", "/home/p/.local/share", "/home/p"},
        {nullptr, nullptr, nullptr, std::nullopt, std::nullopt, std::nullopt},
        {"home", nullptr, nullptr, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The three variables are set together and stay set until the end of the iteration, so
        // each lookup below sees the whole row and the next row starts afresh.
        ScopedEnv home("HOME", c.home), config("XDG_CONFIG_HOME", c.config), data("XDG_DATA_HOME", c.data);
        EXPECT_EQ(platform::known_folder(KnownFolder::RoamingAppData), c.roaming);
        EXPECT_EQ(platform::known_folder(KnownFolder::LocalAppData), c.local);
        EXPECT_EQ(platform::known_folder(KnownFolder::Profile), c.profile);
    }
}

// Windows' proxy settings as the transfer takes them: the HTTPS server (or
// the one for every protocol) and the bypass list in NO_PROXY's form.
TEST(Platform, ProxySettingsInWindowsNotation) {
    using launcher::platform::proxy_from_settings;
    using launcher::platform::SystemProxy;
    struct Case {
        const char* servers;
        const char* bypass;
        std::optional<SystemProxy> proxy;
    };
    // In the last row the bypass list is split at semicolons and blanks and joined with commas:
    // "<local>" is dropped, "*.127.0.0.1" loses its star and keeps the dot, and the other two pass
    // unchanged.
    const Case cases[] = {
        {"", "", std::nullopt},
        {"127.0.0.1:3128", "", SystemProxy{"http://127.0.0.1:3128", ""}},
        {"http=127.0.0.1:80;https=127.0.0.1:8443", "", SystemProxy{"http://127.0.0.1:8443", ""}},
        {"https=127.0.0.1:8443;http=127.0.0.1:80", "", SystemProxy{"http://127.0.0.1:8443", ""}},
        {"http=127.0.0.1:80;ftp=127.0.0.1:21", "", std::nullopt},
        {" 127.0.0.1:3128 ; http=127.0.0.1:80", "", SystemProxy{"http://127.0.0.1:3128", ""}},
        {"https://127.0.0.1:443", "", SystemProxy{"https://127.0.0.1:443", ""}},
        {"127.0.0.1:3128", "<local>;*.127.0.0.1; ::1 127.0.0.1",
         SystemProxy{"http://127.0.0.1:3128", ".127.0.0.1,::1,127.0.0.1"}},
    };
    for (const auto& c : cases) {
        // The rows have no names, so a failure is told apart by its two inputs.
        SCOPED_TRACE(std::string(c.servers) + " / " + c.bypass);
        EXPECT_EQ(proxy_from_settings(c.servers, c.bypass), c.proxy);
    }
}

TEST(Platform, ModulePathIsThisExecutable) {
    auto path = platform::module_path();
    ASSERT_TRUE(path);
    // The expected name is that of the test's executable, so renaming the build target means
    // changing it here.
    EXPECT_EQ(path->filename(), "platform_test");
    EXPECT_TRUE(path->is_absolute());
}

TEST(Platform, LockConflictsBetweenHandlesAndReleasesOnClose) {
    TempDir root;
    // Two separate opens of one file in one process: the second attempt can fail only if the lock
    // belongs to the open handle. A lock owned by the process would be granted twice.
    auto first = platform::open_for_lock(root / "l");
    auto second = platform::open_for_lock(root / "l");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(platform::try_lock_exclusive(*first), platform::LockAttempt::Locked);
    EXPECT_EQ(platform::try_lock_exclusive(*second), platform::LockAttempt::HeldElsewhere);
    // Nothing unlocks explicitly; closing the handle alone has to let the other one in.
    first->close();
    EXPECT_EQ(platform::try_lock_exclusive(*second), platform::LockAttempt::Locked);
}

TEST(Platform, FileOperationsReportOsErrors) {
    TempDir root;
    write_file(root / "a", "A");
    write_file(root / "b", "B");
    ASSERT_TRUE(platform::rename_replace(root / "a", root / "b"));
    EXPECT_EQ(read_file(root / "b"), "A");
    // The first rename moved "a" away, so the second one fails for want of a source.
    EXPECT_EQ(platform::rename_replace(root / "a", root / "c").error().chain(), "No such file or directory (os error 2)");

    ASSERT_TRUE(platform::copy_file_over(root / "b", root / "c"));
    write_file(root / "b", "B2");
    // "c" already exists with "A" from the first copy, so this one has to replace the contents.
    ASSERT_TRUE(platform::copy_file_over(root / "b", root / "c"));
    EXPECT_EQ(read_file(root / "c"), "B2");
    EXPECT_FALSE(platform::copy_file_over(root / "missing", root / "d"));

    ASSERT_TRUE(platform::remove_file(root / "c"));
    EXPECT_EQ(platform::remove_file(root / "c").error().chain(), "No such file or directory (os error 2)");

    // The link leads back to the folder that holds it, so "loop/b" and "b" are the same file and
    // must resolve to one path.
    fs::create_directory_symlink(root.path(), root / "loop");
    EXPECT_EQ(platform::canonical_path(root / "loop/b").value(), fs::canonical(root / "b"));
    EXPECT_FALSE(platform::canonical_path(root / "nothing"));
    EXPECT_EQ(platform::open_for_lock(root / "no/such/dir/l").error().chain(), "No such file or directory (os error 2)");
}

TEST(Platform, WriteStreamsCreateOrEmptyTheFileAndReportOsErrors) {
    TempDir dir;
    const fs::path file = dir.path() / "out.bin";
    // The longer text goes first: if the second open did not empty the file, its size would stay
    // at 22 bytes instead of 6.
    for (const std::string bytes : {"first, longer contents", "second"}) {
        auto stream = platform::open_write_stream(file);
        ASSERT_TRUE(stream) << stream.error().chain();
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), *stream), bytes.size());
        // The stream is buffered, so the size is right only after the close, which is also where a
        // late write error would show.
        ASSERT_EQ(std::fclose(*stream), 0);
        EXPECT_EQ(fs::file_size(file), bytes.size());
    }
    auto missing = platform::open_write_stream(dir.path() / "no-such-folder" / "out.bin");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "No such file or directory (os error 2)");
}

// Each call below a root, against a root that holds a link to a folder
// outside and a link to a file outside: what the call returns, what stands
// at `then` afterwards, and (always) the folder outside untouched.
TEST(Platform, CallsBelowARootNeverGoThroughALink) {
    // What stands at the path itself, without following it: a link to a file is Link, not File.
    enum class After { File, Folder, Link, Gone };
    struct Case {
        const char* name;
        // Takes the root as an argument because each case runs in a new temporary folder.
        std::function<Result<>(const fs::path& root)> call;
        // True if the call must be refused with ErrorKind::ThroughLink; false if it must succeed.
        bool fails_as_link;
        const char* then;  // below the root
        After after;
    };
    // Only success or failure matters to the table, so an opened stream is closed at once and an
    // error is passed on.
    auto closed = [](Result<std::FILE*> stream) -> Result<> {
        if (!stream) return std::unexpected(std::move(stream).error());
        std::fclose(*stream);
        return {};
    };
    // Drops the value of a result of whatever type, so that calls with different return types fit
    // the one signature in the table.
    auto ok = [](auto result) -> Result<> {
        if (!result) return std::unexpected(std::move(result).error());
        return {};
    };
    // A link in the last place is replaced or removed as a link when the call creates, renames or
    // deletes. Calls that would write into what already stands there refuse it, and so do those
    // that meet a link on the way to the last name. Two calls differ: make_folders_below succeeds
    // and puts a real folder where the file link was, and remove_empty_folder_below succeeds but
    // leaves the link alone.
    const Case cases[] = {
        {"create over a file link", [&](const fs::path& r) { return ok(platform::create_below(r, r / "linkfile")); },
         false, "linkfile", After::File},
        {"create in a folder link", [&](const fs::path& r) { return ok(platform::create_below(r, r / "linkdir/x")); },
         true, "linkdir", After::Link},
        {"open a file link for writing",
         [&](const fs::path& r) { return ok(platform::open_for_writing_below(r, r / "linkfile")); }, true, "linkfile",
         After::Link},
        {"open a file through a folder link",
         [&](const fs::path& r) { return ok(platform::open_for_writing_below(r, r / "linkdir/file")); }, true,
         "linkdir", After::Link},
        {"flushed write over a file link",
         [](const fs::path& r) { return platform::write_file_flushed_below(r, r / "linkfile", "new"); }, false,
         "linkfile", After::File},
        {"flushed write in a folder link",
         [](const fs::path& r) { return platform::write_file_flushed_below(r, r / "linkdir/new", "new"); }, true,
         "linkdir", After::Link},
        {"rename over a file link",
         [](const fs::path& r) { return platform::rename_replace_below(r, r / "real", r / "linkfile"); }, false,
         "linkfile", After::File},
        {"rename into a folder link",
         [](const fs::path& r) { return platform::rename_replace_below(r, r / "real", r / "linkdir/file"); }, true,
         "real", After::File},
        {"folders made through a folder link",
         [](const fs::path& r) { return platform::make_folders_below(r, r / "linkdir/sub"); }, false, "linkdir/sub",
         After::Folder},
        {"folders made where a file link is",
         [](const fs::path& r) { return platform::make_folders_below(r, r / "linkfile"); }, false, "linkfile",
         After::Folder},
        {"remove a folder link", [&](const fs::path& r) { return ok(platform::remove_below(r, r / "linkdir")); }, false,
         "linkdir", After::Gone},
        {"remove a file link", [&](const fs::path& r) { return ok(platform::remove_below(r, r / "linkfile")); }, false,
         "linkfile", After::Gone},
        {"remove through a folder link",
         [&](const fs::path& r) { return ok(platform::remove_below(r, r / "linkdir/file")); }, true, "linkdir",
         After::Link},
        {"remove a tree that holds links", [&](const fs::path& r) { return ok(platform::remove_below(r, r / "tree")); },
         false, "tree", After::Gone},
        {"remove a folder link if empty",
         [](const fs::path& r) { return platform::remove_empty_folder_below(r, r / "linkdir"); }, false, "linkdir",
         After::Link},
        {"stream over a file link",
         [&](const fs::path& r) { return closed(platform::open_write_stream_below(r, r / "linkfile")); }, false,
         "linkfile", After::File},
        {"stream continuing a file link",
         [&](const fs::path& r) { return closed(platform::open_continue_stream_below(r, r / "linkfile", 0)); }, true,
         "linkfile", After::Link},
        {"stream writing into a file link",
         [&](const fs::path& r) { return closed(platform::open_write_at_stream_below(r, r / "linkfile", 4)); }, true,
         "linkfile", After::Link},
        {"stream in a folder link",
         [&](const fs::path& r) { return closed(platform::open_write_stream_below(r, r / "linkdir/s")); }, true,
         "linkdir", After::Link},
    };
    for (const Case& c : cases) {
        // The calls change the tree, so each case builds its own. The outside folder lies beside
        // the root, reached by linkdir, linkfile and tree/link.
        TempDir dir;
        const fs::path root = dir / "root";
        const fs::path outside = dir / "outside";
        fs::create_directories(outside / "sub");
        write_file(outside / "file", "the player's");
        write_file(outside / "sub/inner", "the player's too");
        fs::create_directories(root / "tree");
        fs::create_directory_symlink(outside, root / "linkdir");
        fs::create_symlink(outside / "file", root / "linkfile");
        fs::create_directory_symlink(outside, root / "tree/link");
        write_file(root / "real", "renamed");

        const Result<> result = c.call(root);
        if (c.fails_as_link) {
            // Must stop the test on an unexpected success, since the lines below read an error
            // that would not be there.
            ASSERT_FALSE(result) << c.name;
            EXPECT_TRUE(result.error().is(ErrorKind::ThroughLink)) << c.name << ": " << result.error().chain();
            EXPECT_NE(result.error().chain().find("is a link; the launcher does not write through links"),
                      std::string::npos)
                << c.name;
        } else {
            // The text after << is evaluated only when the check fails, so error() is not read on
            // a result that holds none.
            EXPECT_TRUE(result) << c.name << ": " << result.error().chain();
        }
        // symlink_status looks at the last name itself; status would follow it and report a
        // remaining file link as a regular file.
        const fs::file_status then = fs::symlink_status(root / c.then);
        switch (c.after) {
            case After::File: EXPECT_TRUE(fs::is_regular_file(then)) << c.name; break;
            case After::Folder: EXPECT_TRUE(fs::is_directory(then)) << c.name; break;
            case After::Link: EXPECT_TRUE(fs::is_symlink(then)) << c.name; break;
            case After::Gone: EXPECT_FALSE(fs::exists(then)) << c.name; break;
        }
        EXPECT_EQ(read_file(outside / "file"), "the player's") << c.name;
        EXPECT_EQ(read_file(outside / "sub/inner"), "the player's too") << c.name;
        // Counts by walking the tree, which also catches new files the two content checks would
        // miss. The three entries are sub, file and sub/inner.
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& entry : fs::recursive_directory_iterator(outside)) ++entries;
        EXPECT_EQ(entries, 3u) << c.name << ": nothing was added or removed outside";
    }
}

TEST(Platform, APathOutsideTheRootIsRefusedBelowIt) {
    TempDir dir;
    fs::create_directories(dir / "root");
    // The second path begins with the root's name and leaves it through "..", so comparing the
    // text of the prefix is not enough to refuse it.
    for (const fs::path& path : {dir / "elsewhere", dir / "root/../elsewhere"}) {
        EXPECT_FALSE(platform::create_below(dir / "root", path)) << path;
        EXPECT_FALSE(platform::make_folders_below(dir / "root", path)) << path;
        EXPECT_FALSE(platform::remove_below(dir / "root", path)) << path;
    }
    // Both spellings lead to this one place, so a single look covers both rounds.
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST(Platform, ScopedUtf8LocaleConvertsThisThreadsTextAsUtf8AndRestoresIt) {
    // Under the "C" locale "é" has no multibyte form; under UTF-8 it is two bytes.
    auto multibyte_length = [] {
        // Room for the longest character of any locale. The conversion state is new on each call,
        // so one failed conversion cannot affect the next.
        char out[MB_LEN_MAX];
        std::mbstate_t state{};
        return std::wcrtomb(out, L'\u00e9', &state);
    };
    const std::size_t before = multibyte_length();
    // Without this starting point a UTF-8 environment would give 2 throughout and the checks below
    // would prove nothing.
    ASSERT_EQ(before, static_cast<std::size_t>(-1)) << "the test process runs in the C locale";
    {
        platform::ScopedUtf8Locale utf8;
        EXPECT_EQ(multibyte_length(), 2u);
        std::size_t other_thread = 0;
        // Started while the UTF-8 scope is active, so a locale switched for the whole process
        // would show up here as 2. The join comes before the result is read.
        std::thread([&] { other_thread = multibyte_length(); }).join();
        EXPECT_EQ(other_thread, before) << "only the calling thread switches";
    }
    EXPECT_EQ(multibyte_length(), before);
}

TEST(Platform, PickFolderWithoutAnyPickerChangesNothing) {
    TempDir root;
    // The search path holds only an empty folder, so no dialog program can be found and none opens
    // on the tester's screen.
    ScopedEnv path("PATH", root.path().c_str());
    EXPECT_EQ(platform::pick_folder("Choose install folder", root.path()), std::nullopt);
}

TEST(Platform, PickFolderUsesZenityAndReturnsItsAnswer) {
    TempDir root;
    fs::path zenity = root / "zenity";
    write_file(zenity, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (root / "args").string() + "\necho /chosen/folder\n");
    fs::permissions(zenity, fs::perms::owner_all);
    ScopedEnv path("PATH", root.path().c_str());
    // The printed line ends in a newline, which must not become part of the path.
    EXPECT_EQ(platform::pick_folder("Choose install folder", fs::path("/start/here")), fs::path("/chosen/folder"));
    // One argument per line shows that the title with its blanks arrives as a single argument, and
    // that the start folder is given a closing slash.
    EXPECT_EQ(read_file(root / "args"),
              "--file-selection\n--directory\n--title=Choose install folder\n--filename=/start/here/\n");
    // A cancelled dialog exits 1 and prints nothing.
    write_file(zenity, "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(platform::pick_folder("Choose install folder", std::nullopt), std::nullopt);
}

}  // namespace

// Compares whole blank-separated words, so a short flag is not found inside a longer word.
bool has_word(const std::string& line, const std::string& word) {
    std::istringstream words(line);
    for (std::string w; words >> w;) {
        if (w == word) return true;
    }
    return false;
}

// The flags of the mapping that holds `address`, from /proc/self/smaps.
std::string mapping_flags(const void* address) {
    // The file lists one mapping after another: a header line with the address range, then "Name:
    // value" lines, of which VmFlags is one.
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        unsigned long long from = 0, to = 0;
        // In a header the first blank comes before the first colon, as in "1000-2000 rw-p 00000000
        // 08:01"; in a value line such as "Rss: 4 kB" the colon comes first.
        if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2 && line.find(':') > line.find(' ')) {
            // The end address is exclusive: it may already be the first byte of the next mapping.
            // The answer holds until the next header line.
            inside = from <= at && at < to;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    // No mapping holds the address, or it has no flags line; has_word then finds nothing.
    return "";
}

TEST(Platform, LargeBuffersAreWholeHugePagesAdvisedAsSuchAndSmallOnesPlainHeap) {
    // A kernel built without transparent huge pages takes no such advice.
    const bool advisable = fs::exists("/sys/kernel/mm/transparent_hugepage/enabled");
    // Sizes on both sides of the threshold, and one of 16.5 times it, which ends in the middle of
    // a huge page.
    const std::size_t cases[] = {1, 4096, platform::LARGE_BUFFER - 1, platform::LARGE_BUFFER,
                                 platform::LARGE_BUFFER + 1, 33 * platform::LARGE_BUFFER / 2};
    for (std::size_t size : cases) {
        auto* data = static_cast<unsigned char*>(platform::allocate_buffer(size));
        ASSERT_NE(data, nullptr) << size;
        std::memset(data, 0xA5, size);
        EXPECT_EQ(data[size - 1], 0xA5) << size;
        const bool large = size >= platform::LARGE_BUFFER;
        if (large) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % platform::LARGE_BUFFER, 0u) << size;
            // Up to its whole last huge page, the buffer is advised for huge pages.
            const std::size_t whole = (size + platform::LARGE_BUFFER - 1) / platform::LARGE_BUFFER * platform::LARGE_BUFFER;
            // For the size of 16.5 units, whole is 17 units, so the second address lies beyond the
            // bytes asked for but within the last huge page. It is only looked up, not read. Where
            // the kernel has no huge page support, the flag must be missing at both places.
            EXPECT_EQ(has_word(mapping_flags(data), "hg"), advisable) << size << ": " << mapping_flags(data);
            EXPECT_EQ(has_word(mapping_flags(data + whole - 1), "hg"), advisable)
                << size << ": " << mapping_flags(data + whole - 1);
        } else {
            EXPECT_FALSE(has_word(mapping_flags(data), "hg")) << size << ": " << mapping_flags(data);
        }
        // Released only after the lookups, which need the mapping to be still there.
        platform::release_buffer(data);
    }
    // A size no system can give is refused, not wrapped into a small one.
    EXPECT_EQ(platform::allocate_buffer(SIZE_MAX), nullptr);
    // Rounding this up by adding LARGE_BUFFER - 1 would wrap to LARGE_BUFFER / 2 - 2, and so to a
    // size of 0; the overflow has to be noticed before the rounding.
    EXPECT_EQ(platform::allocate_buffer(SIZE_MAX - platform::LARGE_BUFFER / 2), nullptr);
    // Releasing null must be harmless, as with free, so callers need not check after a refused
    // allocation.
    platform::release_buffer(nullptr);
}

// The bodies of the PositionalIo tests are templates from the support header; TempDir is passed in
// as the type that gives them a folder.
TEST(PositionalIo, ThreadsWriteDisjointRangesOfOneHandle) {
    positional_io_cases::threads_write_disjoint_ranges_of_one_handle<TempDir>();
}

TEST(PositionalIo, FailuresCarryTheSystemText) { positional_io_cases::failures_carry_the_system_text<TempDir>(); }

TEST(PositionalIo, APunchedRangeReadsAsZerosOrTheFileStays) {
    positional_io_cases::a_punched_range_reads_as_zeros_or_the_file_stays<TempDir>();
}

TEST(Threads, AStartedThreadRunsItsBody) {
    std::atomic<std::thread::id> ran_on{};
    auto thread = platform::start_thread([&ran_on] { ran_on = std::this_thread::get_id(); });
    ASSERT_TRUE(thread) << thread.error().chain();
    // Taken before the join: a joined thread object no longer has an id to compare.
    const std::thread::id id = thread->get_id();
    thread->join();
    EXPECT_EQ(ran_on.load(), id);
    EXPECT_NE(id, std::this_thread::get_id());
}

TEST(ThreadsDeathTest, AThreadTheSystemRefusesIsAnErrorWithTheSystemsText) {
    use_fresh_death_test_processes();
    // The block runs in a child process, so the lowered limit cannot reach the other tests. The
    // child reports in two ways: its error output must match the pattern, and it exits with 0 only
    // if the first start was refused and the second one worked.
    EXPECT_EXIT(
        {
            auto refused = with_thread_starts_refused([] { return platform::start_thread([] {}); });
            std::fprintf(stderr, "%s\n", refused ? "started" : refused.error().chain().c_str());
            // The limit gone, threads start again.
            auto again = platform::start_thread([] {});
            if (again) again->join();
            std::_Exit(!refused && again ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "cannot start a thread: Resource temporarily unavailable \\(os error 11\\)");
}

// The first stop request reaches on_stop, on a thread where it may lock
// and wake a waiter (here through a promise), by the time the watch is
// over; Ctrl-C also counts as an interruption.
TEST(StopRequests, TheFirstRequestReachesOnStopOffTheSignalHandler) {
    struct Case {
        int signal;
        bool interrupted;
    };
    for (const Case c : {Case{SIGINT, true}, Case{SIGTERM, false}}) {
        SCOPED_TRACE(c.signal);
        // Declared outside the inner block, since the watch and its callback refer to them and
        // they must outlive it.
        std::atomic<bool> interrupted{false};
        std::atomic<int> calls{0};
        std::promise<std::thread::id> called_on;
        auto heard = called_on.get_future();
        {
            auto watch = platform::StopRequests::watch(
                [&] {
                    // A promise takes one value and throws on a second, so only the first call
                    // sets it; further calls are still counted and fail the check below.
                    if (calls.fetch_add(1) == 0) called_on.set_value(std::this_thread::get_id());
                },
                &interrupted);
            // Has to stop the test here: with no watch in place, raising SIGINT or SIGTERM would
            // end the whole test process.
            ASSERT_TRUE(watch) << watch.error().chain();
            std::raise(c.signal);
            // A bounded wait, so a request that never arrives is a failure and not a hang.
            ASSERT_EQ(heard.wait_for(2s), std::future_status::ready);
        }
        EXPECT_NE(heard.get(), std::this_thread::get_id());
        // Read after the watch has gone out of scope, so a second call made while it was ending
        // would be counted too.
        EXPECT_EQ(calls.load(), 1);
        EXPECT_EQ(interrupted.load(), c.interrupted);
    }
}

}  // namespace launcher
