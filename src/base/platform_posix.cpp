// The platform layer on Linux. See platform.h for what each call means; the
// Windows meaning of each call is kept here in spirit (known folders from the
// XDG variables, flock for LockFileEx, rename(2) for MoveFileExW, a spawned
// process for ShellExecuteExW).
#include "base/platform.h"
#include "base/platform_below.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <locale.h>
#include <signal.h>
#include <sched.h>
#include <semaphore.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/paths.h"

// Carries out the launcher's platform calls on Linux directly through POSIX and glibc functions.
// Calls that can fail turn errno, or a spawn function's return code, into an Error and hand it
// back in a Result or expected value; a few others answer with an empty optional or false.
// External programs are started with posix_spawnp and inherit this process's environ. Desktop
// dialogs run through a helper that waits for the program and collects its output, while the game
// and the file manager are left running and reaped by a detached thread. Stop signals reach the
// running job through two process-wide atomic pointers to flags that the caller owns.
extern char** environ;

namespace launcher {

std::string os_error_text(int code) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    // Formatting copies the text into the returned string, so it does not matter that buffer goes
    // away on return.
    return fmt::format("{} (os error {})", text, code);
}

// On Linux the system's codes are errno values.
std::string errno_error_text(int code) { return os_error_text(code); }

// A used-up disk quota counts as a full disk, since the write fails for want of space either way.
bool is_no_space_code(int os_code) { return os_code == ENOSPC || os_code == EDQUOT; }

// A read-only file system is reported like missing permission: in each case the user may not write
// there.
bool is_access_denied_code(int os_code) { return os_code == EACCES || os_code == EPERM || os_code == EROFS; }

namespace platform {
namespace {

// Must be called before anything else that can set errno, including a close during cleanup.
Error last_os_error() { return os_error(errno); }

// An absolute path from an environment variable, or nothing.
std::optional<fs::path> absolute_env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    fs::path path(value);
    // A relative value is treated as if it were unset, so callers go on to their fallback and the
    // result does not depend on the current directory.
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

// Reaps a started child in the background so it never lingers as a zombie;
// the launcher itself does not care how the game ends. Without a thread for
// it the child, which has started all the same, stays a zombie once it
// ends, until the launcher does: an entry in the process table, no more.
void reap_in_background(pid_t pid) {
    auto reaper = start_thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
    });
    if (!reaper) {
        logging::app().warn("process {} is not reaped when it ends: {:#}", pid, reaper.error());
        return;
    }
    reaper->detach();
}

bool starts_with_mz(const fs::path& program) {
    std::ifstream file(program, std::ios::binary);
    char magic[2] = {};
    // A file that cannot be opened or holds fewer than two bytes fails the read and counts as no
    // match.
    return file.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

std::optional<fs::path> find_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    // Walks the colon-separated entries in order, so the first match wins. With PATH "/a::/b" it
    // tries /a, skips the empty entry, tries /b and then finds no further colon and gives up.
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            fs::path candidate = fs::path(dir) / name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// Runs a program and returns what it wrote to standard output, with its exit
// status. Used for the folder pickers.
std::optional<std::pair<int, std::string>> run_capturing(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    // Both ends are close-on-exec, so the child keeps only the copy that adddup2 puts on its
    // standard output. Standard input and standard error are inherited unchanged.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must stay unchanged until the spawn.
    // posix_spawnp takes char* without writing through it, hence the const_cast.
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end before reading. While any write end is open, read would
    // wait for more data instead of returning 0 when the child is done.
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    ssize_t n;
    // The output is drained before waitpid. A child that fills the pipe blocks until someone
    // reads, so waiting for it first could hang both processes.
    while ((n = read(pipe_fds[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code and is given as -1, which pick_folder takes as no
    // choice and show_desktop_message as a box that was not shown.
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace

// The XDG variable wins when it holds an absolute path; otherwise the usual folder under HOME is
// built. With only HOME=/home/u set, LocalAppData is /home/u/.local/share and Programs is
// /home/u/.local/share/applications. Nothing here checks that the folder exists or creates it.
std::optional<fs::path> known_folder(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::RoamingAppData:
            if (auto dir = absolute_env_path("XDG_CONFIG_HOME")) return dir;
            if (auto home = absolute_env_path("HOME")) return *home / ".config";
            return std::nullopt;
        case KnownFolder::LocalAppData:
            if (auto dir = absolute_env_path("XDG_DATA_HOME")) return dir;
            if (auto home = absolute_env_path("HOME")) return *home / ".local" / "share";
            return std::nullopt;
        case KnownFolder::Profile:
            return absolute_env_path("HOME");
        case KnownFolder::Programs:
            if (auto data = known_folder(KnownFolder::LocalAppData)) return *data / "applications";
            return std::nullopt;
        case KnownFolder::Desktop:
            return std::nullopt;
    }
    return std::nullopt;
}

Result<fs::path> module_path() {
    std::vector<char> buffer(PATH_MAX);
    while (true) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(last_os_error());
        // readlink cuts a long target short without an error and adds no terminating zero. A
        // result that fills the buffer exactly may therefore be cut, so the buffer is doubled and
        // the link read again; the string is built from the count n.
        if (static_cast<std::size_t>(n) < buffer.size()) return fs::path(std::string(buffer.data(), n));
        buffer.resize(buffer.size() * 2);
    }
}

void FileHandle::close() {
    if (native_ != invalid()) {
        ::close(native_);
        // Resetting the handle makes a second close do nothing. Otherwise it could close an
        // unrelated file that has since been given the same descriptor number.
        native_ = invalid();
    }
}

Result<FileHandle> open_for_lock(const fs::path& path) {
    // No O_TRUNC here: opening the lock file must not wipe what it holds, since the lock itself is
    // only tried later by try_lock_exclusive.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_os_error());
    return FileHandle(fd);
}

Result<FileHandle> open_for_reading(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_os_error());
    return FileHandle(fd);
}

// Linux has no share modes to ask for when another process has the file open for writing, so an
// ordinary read open is enough.
Result<FileHandle> open_while_written(const fs::path& path) { return open_for_reading(path); }

Result<FileHandle> create_for_writing(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_os_error());
    return FileHandle(fd);
}

Result<FileHandle> open_for_writing(const fs::path& path) {
    // Without O_CREAT and O_TRUNC the file must already exist and keeps its contents, unlike
    // create_for_writing.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_os_error());
    return FileHandle(fd);
}

// Lifts the soft limit on open files to the hard limit, which needs no privileges, and returns the
// limit now in force. If raising fails, the old soft limit is returned. An empty result means the
// limit could not be read or there is none.
std::optional<std::uint64_t> raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

// Fills the span from the given offset, repeating short reads. A count below into.size() means the
// end of the file was reached, not an error. pread leaves the descriptor's own position alone, so
// calls on one handle do not disturb each other's offsets.
Result<std::size_t> read_at(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        ssize_t n = ::pread(file.native(), into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

Result<> write_at(const FileHandle& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::size_t put = 0;
    while (put < bytes.size()) {
        // pwrite may take only part of the bytes, so both the pointer and the offset move on by
        // put. After 3000 of 8000 bytes, the next call writes the remaining 5000 at offset + 3000.
        ssize_t n = ::pwrite(file.native(), bytes.data() + put, bytes.size() - put, static_cast<off_t>(offset + put));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        // A write that takes nothing would loop forever; the disk is full.
        if (n == 0) return std::unexpected(os_error(ENOSPC));
        put += static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::uint64_t> file_size(const FileHandle& file) {
    struct stat info {};
    if (::fstat(file.native(), &info) != 0) return std::unexpected(last_os_error());
    return static_cast<std::uint64_t>(info.st_size);
}

// The desktops' own proxy settings are not read: on Linux the environment
// (HTTPS_PROXY and the rest) is how a proxy is named.
std::optional<SystemProxy> user_https_proxy() { return std::nullopt; }

unsigned logical_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this thread may run on, so a restricted affinity mask gives a smaller
    // number than the machine has. If the call fails, the count of online processors is used, and
    // at least 1 is returned.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

// Returns null when memory runs out or the size cannot be rounded up. The buffer must go back
// through release_buffer; free accepts memory from both malloc and posix_memalign, so the size
// need not be remembered.
void* allocate_buffer(std::size_t size) {
    // malloc(0) may return null, which would look like a failure to the caller, so an empty
    // request gets one byte.
    if (size < LARGE_BUFFER) return std::malloc(size == 0 ? 1 : size);
    // Whole huge pages: the last one would otherwise be shared with other
    // allocations and stay small.
    if (size > SIZE_MAX - LARGE_BUFFER) return nullptr;
    // Rounds up to a multiple of LARGE_BUFFER: exactly one LARGE_BUFFER stays as it is, and one
    // byte more becomes two. The check above keeps the addition from overflowing.
    const std::size_t rounded = (size + LARGE_BUFFER - 1) / LARGE_BUFFER * LARGE_BUFFER;
    void* data = nullptr;
    if (posix_memalign(&data, LARGE_BUFFER, rounded) != 0) return nullptr;
    // Only advice: without transparent huge pages the buffer still works.
    madvise(data, rounded, MADV_HUGEPAGE);
    return data;
}

void release_buffer(void* data) { std::free(data); }

// Does not wait for the lock. flock ties the lock to the open file rather than to the process, so
// the handle must stay open for as long as the lock is needed, and a second separate open of the
// same file is refused even within this process.
Result<LockAttempt> try_lock_exclusive(const FileHandle& file) {
    while (flock(file.native(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return LockAttempt::HeldElsewhere;
        return std::unexpected(last_os_error());
    }
    return LockAttempt::Locked;
}

Result<> write_file_flushed(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_os_error());
    auto give_up = [fd] {
        // The error is taken before the close, which could overwrite errno.
        Error error = last_os_error();
        ::close(fd);
        return std::unexpected(std::move(error));
    };
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return give_up();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // write only hands the bytes to the kernel; fsync waits for them to be stored and reports
    // errors that show up only then.
    if (::fsync(fd) != 0) return give_up();
    // close(2) can report a failed write-back too.
    if (::close(fd) != 0) return std::unexpected(last_os_error());
    return {};
}

Result<> rename_replace(const fs::path& from, const fs::path& to) {
    // rename swaps the target in one step, so others see either the old file or the new one. Both
    // paths must be on the same file system, or the call fails.
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_os_error());
    return {};
}

Result<> copy_file_over(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // copy_file also carries the permission bits over, so a copied launcher
    // stays executable.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(fs_error(ec));
    return {};
}

Result<> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(last_os_error());
    return {};
}

Result<std::uint64_t> free_space(const fs::path& folder) {
    struct statvfs volume {};
    // The folder may not have been created yet, so the nearest existing parent is asked instead;
    // the new folder would normally be on the same volume.
    if (::statvfs(nearest_existing(folder).c_str(), &volume) != 0) return std::unexpected(last_os_error());
    // f_bavail: the blocks an unprivileged user may still fill.
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
}

Result<fs::path> canonical_path(const fs::path& path) {
    // Given a null buffer, realpath allocates the result itself, which is why it is freed below.
    // It resolves symbolic links and fails if the path does not exist.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(last_os_error());
    fs::path result(resolved);
    std::free(resolved);
    return result;
}

std::expected<void, StartFailure> start_program(const fs::path& program, std::string_view argument,
                                                const fs::path& folder) {
    std::string arg(argument);
    std::vector<std::string> argv;
    // Windows programs run through Wine, as the shell would start them there.
    if (starts_with_mz(program)) {
        // Without Wine the spawn's "No such file or directory" would be
        // about a file the player can see.
        if (!find_on_path("wine"))
            return std::unexpected(StartFailure{ENOENT, std::string(WINE_MISSING_TEXT)});
        argv.push_back("wine");
    }
    argv.push_back(program.string());
    argv.push_back(arg);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    // An absolute program path is used as it is; "wine" is looked up on PATH.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::unexpected(StartFailure{static_cast<std::uint32_t>(rc), os_error_text(rc)});
    reap_in_background(pid);
    return {};
}

// Blocks until the user closes the dialog. An empty result covers cancelling, a missing picker and
// one that could not start; only the last two are logged.
std::optional<fs::path> pick_folder(std::string_view title, const std::optional<fs::path>& start) {
    std::vector<std::string> argv;
    if (find_on_path("zenity")) {
        argv = {"zenity", "--file-selection", "--directory", fmt::format("--title={}", title)};
        // zenity opens inside a folder given with a trailing separator.
        if (start && !start->empty()) argv.push_back("--filename=" + (*start / "").string());
    } else if (find_on_path("kdialog")) {
        argv = {"kdialog", "--getexistingdirectory"};
        if (start && !start->empty()) argv.push_back(start->string());
        argv.push_back("--title");
        argv.push_back(std::string(title));
    } else {
        logging::app().warn("no folder picker available (install zenity or kdialog)");
        return std::nullopt;
    }
    auto result = run_capturing(argv);
    if (!result) {
        logging::app().warn("could not start the folder picker {}", argv[0]);
        return std::nullopt;
    }
    auto& [status, output] = *result;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    if (status != 0 || output.empty()) return std::nullopt;  // cancelled
    return fs::path(output);
}

void allow_foreground_to_others() {}

bool folder_picker_available() { return find_on_path("zenity") || find_on_path("kdialog"); }

// Success means only that the opener was started. It is not waited for, so a later failure of its
// own goes unseen.
Result<> open_folder(const fs::path& folder) {
    std::vector<std::string> argv;
    if (find_on_path("xdg-open")) {
        argv = {"xdg-open", folder.string()};
    } else if (find_on_path("gio")) {
        argv = {"gio", "open", folder.string()};
    } else {
        return fail("no file manager to ask (install xdg-utils)");
    }
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) return std::unexpected(os_error(rc).context(fmt::format("cannot start {}", argv[0])));
    reap_in_background(pid);
    return {};
}

namespace {

// `text` with its lines broken at spaces to at most `width` bytes where they
// can be: xmessage shows every line as it is, however long.
std::string wrapped(std::string_view text, std::size_t width) {
    std::string out;
    std::size_t column = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of(" \n", start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(start, end - start);
        // The 1 stands for the space before the word. With width 10, "aaaa bbbb cccc" gives 4,
        // then 4+1+4 = 9, which fits, then 9+1+4 = 14, which does not, so cccc starts a new line.
        // A word longer than the width is kept whole on its own line.
        if (column > 0 && column + 1 + word.size() > width) {
            out += '\n';
            column = 0;
        } else if (column > 0) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        // Line breaks already in the text are kept, and the count starts again after them.
        if (end < text.size() && text[end] == '\n') {
            out += '\n';
            column = 0;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

// Returns true if a box was shown, after the user has closed it, and false if the caller must find
// another way to tell the user.
bool show_desktop_message(MessageKind kind, std::string_view caption, std::string_view text) {
    // Without a display these programs can only fail, after a while.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return false;

    const bool error = kind == MessageKind::Error;
    std::vector<std::string> argv;
    if (find_on_path("zenity")) {
        // --no-markup makes zenity show the text literally, so characters such as < and & in a
        // message are not read as markup.
        argv = {"zenity", error ? "--error" : "--info", "--no-markup", fmt::format("--title={}", caption),
                fmt::format("--text={}", text)};
    } else if (find_on_path("kdialog")) {
        argv = {"kdialog", "--title", std::string(caption), error ? "--error" : "--msgbox", std::string(text)};
    } else if (find_on_path("xmessage")) {
        argv = {"xmessage", "-title", std::string(caption), "-center", "-buttons", "OK:0", "-default", "OK",
                wrapped(text, 72)};
    } else {
        return false;
    }
    auto result = run_capturing(argv);
    if (!result) return false;
    // 0: "OK"; 1: closed without it (zenity, kdialog). Anything else is a
    // program that could not show the box.
    return result->first == 0 || result->first == 1;
}

Result<std::FILE*> open_write_stream(const fs::path& path) {
    // Cleared so that an older code cannot be mistaken for the reason fopen failed.
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        // A failure that left no code still needs a text.
        const int code = errno;
        return std::unexpected(code != 0 ? errno_error(code) : Error("write failed"));
    }
    return file;
}

// Opens an existing file to continue after its first keep bytes and drops anything beyond them.
// With keep 600, a file of 1000 bytes is cut to 600 and writing goes on from there, while one of
// 500 bytes is refused unchanged. On success the stream owns the descriptor, and fclose closes
// both.
Result<std::FILE*> open_continue_stream(const fs::path& path, std::uint64_t keep) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_os_error());
    auto give_up = [fd](Error error) {
        ::close(fd);
        return std::unexpected(std::move(error));
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return give_up(last_os_error());
    if (static_cast<std::uint64_t>(info.st_size) < keep)
        return give_up(Error(fmt::format("the file holds {} bytes, not the {} expected", info.st_size, keep)));
    // ftruncate does not move the file position, which is still 0 after opening; without the seek
    // the stream would overwrite the kept bytes.
    if (::ftruncate(fd, static_cast<off_t>(keep)) != 0 || ::lseek(fd, 0, SEEK_END) < 0) return give_up(last_os_error());
    // "w" on a descriptor neither creates nor truncates.
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) return give_up(last_os_error());
    return file;
}

Result<std::FILE*> open_write_at_stream(const fs::path& path, std::uint64_t offset) {
    // Creates the file if needed but does not truncate it, so bytes outside the written range
    // survive. An offset past the end is allowed: once something is written there, the gap reads
    // as zeros.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_os_error());
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        Error error = last_os_error();
        ::close(fd);
        return std::unexpected(std::move(error));
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        Error error = last_os_error();
        ::close(fd);
        return std::unexpected(std::move(error));
    }
    return file;
}

Result<> flush_to_disk(const FileHandle& file) {
    if (::fsync(file.native()) != 0) return std::unexpected(last_os_error());
    return {};
}

Result<> make_sparse(const FileHandle& file) {
    (void)file;
    // Nothing to switch on: on Linux file systems that support holes, skipping over a range while
    // writing is enough to create one.
    return {};
}

Result<> punch_hole(const FileHandle& file, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return {};
    if (::fallocate(file.native(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) != 0)
        return std::unexpected(last_os_error());
    return {};
}

Result<std::uint64_t> allocated_size(const FileHandle& file) {
    struct stat info {};
    if (::fstat(file.native(), &info) != 0) return std::unexpected(last_os_error());
    // st_blocks counts 512-byte units whatever the volume's block size.
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

// --- Below a folder the launcher owns ----------------------------------------
//
// Every folder between the root and the target is opened with openat from
// the one before it and O_NOFOLLOW, so no component can be swapped for a link
// behind the check: the descriptor held is the real folder. openat2 with
// RESOLVE_NO_SYMLINKS would refuse a link the same way, but the launcher
// must also tell which component is the link, and replace some of them, so
// it walks the components itself on every kernel.

namespace {

// True when `name` in the folder `folder` is a symbolic link itself.
bool is_link_at(int folder, const char* name) {
    struct stat info {};
    return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

// The components of `path` below `root`; an error when it does not lie below.
Result<std::vector<std::string>> components_below(const fs::path& root, const fs::path& path) {
    // The walk could reach deeper than any path the system opens whole; the
    // game opens its files by their whole paths, so such a path is refused
    // as the system itself would refuse it.
    if (path.native().size() >= PATH_MAX) return std::unexpected(os_error(ENAMETOOLONG));
    const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    std::vector<std::string> parts;
    bool outside = relative.empty();
    for (const fs::path& part : relative) {
        if (part.empty() || part == ".") continue;
        if (part == "..") outside = true;
        parts.push_back(part.string());
    }
    if (outside) return fail(fmt::format("{} lies outside {}", display_path(path), display_path(root)));
    return parts;
}

// The root's descriptor; nothing when it is missing. With `make` a missing
// root is made first, through any links above it (it is the user's choice).
Result<std::optional<FileHandle>> open_root(const fs::path& root, bool make) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        if (!make) return std::optional<FileHandle>();
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec) return std::unexpected(fs_error(ec));
        fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) return std::unexpected(last_os_error());
    return std::optional<FileHandle>(FileHandle(fd));
}

// Opens the folder `name` in `folder` without following a link; nothing
// when it is missing. With `make`, a missing folder is made and a link there
// is removed and replaced by one; without, a link is the through-link error
// (named by `shown`).
Result<std::optional<FileHandle>> open_folder_at(int folder, const std::string& name, bool make, const fs::path& shown) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return std::optional<FileHandle>(FileHandle(fd));
        const int code = errno;
        if (code == EINTR) continue;
        const bool link = (code == ELOOP || code == ENOTDIR) && is_link_at(folder, name.c_str());
        if (link && !make) return std::unexpected(through_link_error(shown));
        if (code == ENOENT && !make) return std::optional<FileHandle>();
        if (link) {
            if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
            logging::install_log().warn("{} was a link; replaced by a folder", display_path(shown));
        } else if (code != ENOENT) {
            return std::unexpected(os_error(code));
        }
        // Another thread may make the same folder at once.
        if (::mkdirat(folder, name.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(last_os_error());
    }
    return std::unexpected(os_error(ELOOP));
}

// The folder that holds `path` below `root`, opened component by component,
// and the name of `path` in it.
struct Parent {
    FileHandle folder;
    std::string name;
};

// Nothing when a folder above `path` is missing.
Result<std::optional<Parent>> find_parent(const fs::path& root, const fs::path& path) {
    auto parts = TRY(components_below(root, path));
    if (parts.empty()) return fail(fmt::format("{} is the folder itself, not a path below it", display_path(path)));
    auto opened = TRY(open_root(root, false));
    if (!opened) return std::optional<Parent>();
    FileHandle folder = std::move(*opened);
    fs::path shown = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        shown /= parts[i];
        auto next = TRY(open_folder_at(folder.native(), parts[i], false, shown));
        if (!next) return std::optional<Parent>();
        folder = std::move(*next);
    }
    return std::optional<Parent>(Parent{std::move(folder), parts.back()});
}

Result<Parent> open_parent(const fs::path& root, const fs::path& path) {
    auto parent = TRY(find_parent(root, path));
    if (!parent) return std::unexpected(os_error(ENOENT));
    return std::move(*parent);
}

// Opens `path` below `root` with `flags` (O_NOFOLLOW is added). A link
// there is removed and the open tried again when `replace_link`; else it is
// the through-link error.
Result<FileHandle> open_below(const fs::path& root, const fs::path& path, int flags, bool replace_link) {
    if (root.empty()) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
        if (fd < 0) return std::unexpected(last_os_error());
        return FileHandle(fd);
    }
    Parent parent = TRY(open_parent(root, path));
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int fd = ::openat(parent.folder.native(), parent.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return FileHandle(fd);
        const int code = errno;
        if (code == EINTR) continue;
        if (code != ELOOP || !is_link_at(parent.folder.native(), parent.name.c_str())) return std::unexpected(os_error(code));
        if (!replace_link) return std::unexpected(through_link_error(path));
        if (::unlinkat(parent.folder.native(), parent.name.c_str(), 0) != 0 && errno != ENOENT)
            return std::unexpected(last_os_error());
        logging::install_log().warn("{} was a link; replaced by a file", display_path(path));
    }
    return std::unexpected(os_error(ELOOP));
}

// Removes everything in the open folder `folder`, links as links.
Result<> empty_folder(int folder) {
    const int listed = ::dup(folder);
    if (listed < 0) return std::unexpected(last_os_error());
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
        Error error = last_os_error();
        ::close(listed);
        return std::unexpected(std::move(error));
    }
    std::vector<std::pair<std::string, bool>> entries;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        const bool is_folder = ::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
        entries.emplace_back(std::string(name), is_folder);
    }
    ::closedir(dir);
    for (const auto& [name, is_folder] : entries) {
        if (is_folder) {
            const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return std::unexpected(last_os_error());
            FileHandle inner(fd);
            TRY(empty_folder(inner.native()));
        }
        if (::unlinkat(folder, name.c_str(), is_folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
            return std::unexpected(last_os_error());
    }
    return {};
}

Result<std::FILE*> stream_of(FileHandle fd) {
    // "w" on a descriptor neither creates nor truncates.
    std::FILE* file = ::fdopen(fd.native(), "wb");
    if (file == nullptr) return std::unexpected(last_os_error());
    (void)fd.release();
    return file;
}

}  // namespace

Result<FileHandle> create_below(const fs::path& root, const fs::path& path) {
    FileHandle fd = TRY(open_below(root, path, O_WRONLY | O_CREAT | O_TRUNC, true));
    return FileHandle(fd.release());
}

Result<FileHandle> open_for_writing_below(const fs::path& root, const fs::path& path) {
    FileHandle fd = TRY(open_below(root, path, O_WRONLY, false));
    return FileHandle(fd.release());
}

Result<> write_file_flushed_below(const fs::path& root, const fs::path& path, std::string_view bytes) {
    FileHandle fd = TRY(open_below(root, path, O_WRONLY | O_CREAT | O_TRUNC, true));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.native(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_os_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.native()) != 0) return std::unexpected(last_os_error());
    // close(2) can report a failed write-back too.
    if (::close(fd.release()) != 0) return std::unexpected(last_os_error());
    return {};
}

Result<> rename_replace_below(const fs::path& root, const fs::path& from, const fs::path& to) {
    if (root.empty()) return rename_replace(from, to);
    Parent source = TRY(open_parent(root, from));
    Parent target = TRY(open_parent(root, to));
    // renameat replaces a link at `to` itself: the last component is never
    // followed.
    if (::renameat(source.folder.native(), source.name.c_str(), target.folder.native(), target.name.c_str()) != 0)
        return std::unexpected(last_os_error());
    return {};
}

Result<> below::make_folders(const fs::path& root, const fs::path& path) {
    const auto parts = TRY(components_below(root, path));
    FileHandle folder = std::move(*TRY(open_root(root, true)));
    fs::path shown = root;
    for (const std::string& part : parts) {
        shown /= part;
        folder = std::move(*TRY(open_folder_at(folder.native(), part, true, shown)));
    }
    return {};
}

Result<bool> below::remove(const fs::path& root, const fs::path& path) {
    auto parent = TRY(find_parent(root, path));
    // No folder above it: nothing to remove.
    if (!parent) return false;
    const int folder = parent->folder.native();
    const char* name = parent->name.c_str();
    struct stat info {};
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(last_os_error());
    }
    if (S_ISDIR(info.st_mode)) {
        const int fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::unexpected(last_os_error());
        FileHandle inner(fd);
        TRY(empty_folder(inner.native()));
    }
    if (::unlinkat(folder, name, S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(last_os_error());
    }
    return true;
}

Result<> remove_empty_folder_below(const fs::path& root, const fs::path& path) {
    if (root.empty()) {
        if (::rmdir(path.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR)
            return std::unexpected(last_os_error());
        return {};
    }
    auto parent = TRY(find_parent(root, path));
    if (!parent) return {};
    // rmdir on a link is ENOTDIR: the link stays, as a file there would.
    if (::unlinkat(parent->folder.native(), parent->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
        errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR)
        return std::unexpected(last_os_error());
    return {};
}

Result<std::FILE*> open_write_stream_below(const fs::path& root, const fs::path& path) {
    return stream_of(TRY(open_below(root, path, O_WRONLY | O_CREAT | O_TRUNC, true)));
}

Result<std::FILE*> open_continue_stream_below(const fs::path& root, const fs::path& path, std::uint64_t keep) {
    FileHandle fd = TRY(open_below(root, path, O_WRONLY, false));
    struct stat info {};
    if (::fstat(fd.native(), &info) != 0) return std::unexpected(last_os_error());
    if (static_cast<std::uint64_t>(info.st_size) < keep)
        return fail(fmt::format("the file holds {} bytes, not the {} expected", info.st_size, keep));
    if (::ftruncate(fd.native(), static_cast<off_t>(keep)) != 0 || ::lseek(fd.native(), 0, SEEK_END) < 0)
        return std::unexpected(last_os_error());
    return stream_of(std::move(fd));
}

Result<std::FILE*> open_write_at_stream_below(const fs::path& root, const fs::path& path, std::uint64_t offset) {
    FileHandle fd = TRY(open_below(root, path, O_WRONLY | O_CREAT, false));
    if (::lseek(fd.native(), static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(last_os_error());
    return stream_of(std::move(fd));
}

// uselocale changes the calling thread only, so other threads keep their locale and the object
// must be destroyed on the thread that made it. Only character handling is switched. If the system
// lacks C.UTF-8, the locale stays as it was and the destructor does nothing.
ScopedUtf8Locale::ScopedUtf8Locale() {
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (utf8 == static_cast<locale_t>(nullptr)) return;
    utf8_ = utf8;
    previous_ = uselocale(utf8);
}

ScopedUtf8Locale::~ScopedUtf8Locale() {
    if (utf8_ == nullptr) return;
    // The previous locale goes back first, because a locale must not be freed while a thread is
    // using it.
    uselocale(static_cast<locale_t>(previous_));
    freelocale(static_cast<locale_t>(utf8_));
}

bool is_terminal(StandardStream stream) {
    return isatty(stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

bool enable_terminal_codes(StandardStream) { return true; }

// The signal handler may only store to lock-free atomics and post a
// semaphore; the watch's thread, woken by the post, calls on_stop. What the
// handler touches lives for the whole process, so a signal that comes while
// a watch ends never reaches freed memory.
struct StopRequests::Watch {
    std::function<void()> on_stop;
    std::function<void(bool)> on_pause;
    std::atomic<bool> ending{false};
    std::jthread relay;
};

namespace {

sem_t stop_posted;
std::once_flag stop_posted_made;
int stop_posted_error = 0;  // sem_init's errno, when it failed
std::atomic<bool> stop_requested{false};
std::atomic<bool> pause_requested{false};
std::atomic<bool> resume_requested{false};
std::atomic<std::atomic<bool>*> stop_interrupted{nullptr};

extern "C" void on_stop_signal(int signal_number) {
    if (signal_number == SIGINT) {
        if (auto* interrupted = stop_interrupted.load()) interrupted->store(true);
    }
    stop_requested.store(true);
    sem_post(&stop_posted);
    // The next request ends the process the default way.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
}

extern "C" void on_pause_signal(int signal_number) {
    (signal_number == SIGTSTP ? pause_requested : resume_requested).store(true);
    sem_post(&stop_posted);
}

// `handler` (or the default) for both signals. Interrupted system calls
// carry on; the job hears of the request from its control.
void handle_signals(int first, int second, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(first, &action, nullptr);
    sigaction(second, &action, nullptr);
}

void handle_pause_signals(bool watching) { handle_signals(SIGTSTP, SIGCONT, watching ? on_pause_signal : SIG_DFL); }

void handle_stop_signals(bool watching) { handle_signals(SIGINT, SIGTERM, watching ? on_stop_signal : SIG_DFL); }

// The watch's thread: every post is a request or the watch's end (a post
// left over from an earlier watch wakes it for nothing).
void relay_stop_requests(StopRequests::Watch& watch) {
    while (true) {
        while (sem_wait(&stop_posted) != 0 && errno == EINTR) {
        }
        if (stop_requested.exchange(false) && watch.on_stop) watch.on_stop();
        if (resume_requested.exchange(false) && watch.on_pause) watch.on_pause(false);
        if (pause_requested.exchange(false) && watch.on_pause) {
            watch.on_pause(true);
            // The stop the caught Ctrl-Z would have been, now that the job
            // holds still; SIGCONT continues the process and the job.
            ::kill(::getpid(), SIGSTOP);
        }
        if (watch.ending.load()) return;
    }
}

}  // namespace

StopRequests::StopRequests(std::unique_ptr<Watch> watch) : watch_(std::move(watch)) {}

StopRequests::StopRequests(StopRequests&&) noexcept = default;

Result<StopRequests> StopRequests::watch(std::function<void()> on_stop, std::atomic<bool>* interrupted,
                                         std::function<void(bool)> on_pause) {
    std::call_once(stop_posted_made, [] {
        if (sem_init(&stop_posted, 0, 0) != 0) stop_posted_error = errno;
    });
    if (stop_posted_error != 0) return with_context(os_error(stop_posted_error), "cannot watch for stop requests");
    auto watch = std::make_unique<Watch>();
    watch->on_stop = std::move(on_stop);
    watch->on_pause = std::move(on_pause);
    const bool pausing = static_cast<bool>(watch->on_pause);
    stop_requested.store(false);
    pause_requested.store(false);
    resume_requested.store(false);
    watch->relay = TRY(start_thread([raw = watch.get()] { relay_stop_requests(*raw); }));
    stop_interrupted.store(interrupted);
    handle_stop_signals(true);
    if (pausing) handle_pause_signals(true);
    return StopRequests(std::move(watch));
}

StopRequests::~StopRequests() {
    if (!watch_) return;
    handle_stop_signals(false);
    if (watch_->on_pause) handle_pause_signals(false);
    watch_->ending.store(true);
    sem_post(&stop_posted);
    watch_->relay.join();
    stop_interrupted.store(nullptr);
}

}  // namespace platform

}  // namespace launcher
