// Every operating-system call the launcher makes goes through this header.
//
// Two implementations exist: platform_win32.cpp (the players' platform) and
// platform_posix.cpp (Linux). Everything above this layer is the same code on
// both. All functions may be called from any thread unless noted; none of them
// keeps state between calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"

namespace launcher {

namespace platform {

namespace fs = std::filesystem;

// --- Known folders --------------------------------------------------------

enum class KnownFolder { RoamingAppData, LocalAppData, Profile, Programs, Desktop };

// The folder, or nothing when it cannot be resolved. On Linux:
// RoamingAppData = $XDG_CONFIG_HOME else $HOME/.config, LocalAppData =
// $XDG_DATA_HOME else $HOME/.local/share, Profile = $HOME; an unset, empty or
// relative variable means the folder cannot be resolved.
// Programs is where the user's menu entries live: the Start menu's Programs
// folder on Windows, LocalAppData/applications on Linux. Desktop is the
// user's desktop folder on Windows; on Linux it is never resolved (the menu
// entry is what desktops there show).
std::optional<fs::path> known_folder(KnownFolder folder);

// Full path of the running executable (module file name / /proc/self/exe).
Result<fs::path> module_path();

// --- Files ------------------------------------------------------------------

// An open file handle; closes on destruction. Move-only.
class FileHandle {
public:
#ifdef _WIN32
    using Native = void*;  // HANDLE
    // INVALID_HANDLE_VALUE; a pointer from an integer cannot be constexpr.
    static Native invalid() { return reinterpret_cast<Native>(~std::uintptr_t{0}); }
#else
    using Native = int;
    static constexpr Native invalid() { return -1; }
#endif
    FileHandle() = default;
    explicit FileHandle(Native native) : native_(native) {}
    FileHandle(FileHandle&& other) noexcept : native_(std::exchange(other.native_, invalid())) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            close();
            native_ = std::exchange(other.native_, invalid());
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { close(); }

    bool is_open() const { return native_ != invalid(); }
    Native native() const { return native_; }
    // Gives the handle up to the caller, who closes it.
    [[nodiscard]] Native release() { return std::exchange(native_, invalid()); }
    void close();

private:
    Native native_ = invalid();
};

// Opens (creating when missing, never truncating) a file for writing, with a
// sharing mode that lets other processes read, write and delete it.
Result<FileHandle> open_for_lock(const fs::path& path);

enum class LockAttempt { Locked, HeldElsewhere };

// Tries to lock the whole file exclusively without waiting. HeldElsewhere
// means another open handle (in practice another process) holds the lock;
// any other failure is an error.
Result<LockAttempt> try_lock_exclusive(const FileHandle& file);

// Creates (or truncates) the file `path`, writes `bytes` to it and makes
// sure they reached the disk (fsync / FlushFileBuffers) before it returns:
// for small files that must survive a crash or a power cut.
Result<> write_file_flushed(const fs::path& path, std::string_view bytes);

// Opens an existing file for positional reads (read_at), which several
// threads may issue on one handle at once.
Result<FileHandle> open_for_reading(const fs::path& path);
// The same for a file that another handle of this process goes on writing
// (the archive while it downloads): on Windows the handle lets the writer
// keep and reopen its own.
Result<FileHandle> open_while_written(const fs::path& path);

// Creates a file for positional writes (write_at), truncating an existing
// one. Several threads may write disjoint ranges through one handle at once.
// On Windows a file another program holds open fails with the text "the file
// is in use by another program (close the game) (os error 32)" (kind
// FileInUse).
Result<FileHandle> create_for_writing(const fs::path& path);

// Opens an existing file for positional writes without truncating it. Other
// handles opened this way may write other ranges of the same file at once
// (the parallel unpack's tasks, each with a handle of its own). A file in use
// elsewhere fails as create_for_writing does.
Result<FileHandle> open_for_writing(const fs::path& path);

// How many files this process may hold open at once, after raising the soft
// limit to the hard one where the system has such limits (Linux); nothing
// where it has none worth counting (Windows).
std::optional<std::uint64_t> raise_open_file_limit();

// Reads up to `into.size()` bytes at `offset`; fewer only at the end of the
// file. Returns the count read.
Result<std::size_t> read_at(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> into);

// Writes all of `bytes` at `offset` (a short write is retried; a full disk is
// an error).
Result<> write_at(const FileHandle& file, std::uint64_t offset, std::span<const std::uint8_t> bytes);

// The size of an open file.
Result<std::uint64_t> file_size(const FileHandle& file);

// The number of logical processors this process may run on (at least 1).
unsigned logical_processors();

// The proxy the user has set for the system, for HTTPS: its URL
// ("http://host:port") and the hosts reached without it, in the form of
// NO_PROXY ("intranet,.corp.example"). On Windows the proxy of Internet
// Options that WinHTTP reads for the user; one found only by detection or a
// script, and every platform other than Windows, give none. Any thread.
struct SystemProxy {
    std::string url;
    std::string bypass;
    bool operator==(const SystemProxy&) const = default;
};
std::optional<SystemProxy> user_https_proxy();

// The HTTPS proxy in Windows' own notation: `servers` is "host:port" for
// every protocol or "http=host:port;https=host:port" by protocol, `bypass`
// a list of hosts separated by ';' or blanks, "*.corp.example" for a domain
// and "<local>" for names without a dot (which NO_PROXY cannot say, so it
// is left out). None when no server is named for HTTPS.
std::optional<SystemProxy> proxy_from_settings(std::string_view servers, std::string_view bypass);

// Memory for a buffer that is read and written all over, such as a decoder's
// dictionary: from LARGE_BUFFER bytes up, on Linux it is aligned to and asked
// for in huge pages, so that the processor's address cache covers all of it
// (LZMA jumps about a dictionary of 32 MiB and more, past what 4 KiB pages
// let that cache hold); smaller ones, and every one on Windows (where large
// pages need a privilege players lack), are plain heap memory. Null when
// refused. Freed by release_buffer.
inline constexpr std::size_t LARGE_BUFFER = std::size_t{2} << 20;
void* allocate_buffer(std::size_t size);
void release_buffer(void* data);

// Renames `from` to `to`, replacing a file at `to`. Never copies across
// volumes; that failure is an error like any other.
Result<> rename_replace(const fs::path& from, const fs::path& to);

// Copies the file `from` to `to`, overwriting a file at `to`.
Result<> copy_file_over(const fs::path& from, const fs::path& to);

// Deletes one file.
Result<> remove_file(const fs::path& path);

// Bytes free for this user on the volume that holds `folder` (statvfs /
// GetDiskFreeSpaceExW). A folder that does not exist yet is measured at its
// nearest existing parent, where it would be created.
Result<std::uint64_t> free_space(const fs::path& folder);

// The folder itself when it exists, else its nearest existing parent (the
// current folder for a relative path none of whose parents exist). Shared by
// both platforms (platform_common.cpp).
fs::path nearest_existing(const fs::path& folder);

// The canonical absolute form of an existing path: links followed, letter
// case as the file system stores it.
Result<fs::path> canonical_path(const fs::path& path);

// Opens `path` as a C stream for writing bytes, creating it or emptying an
// existing file. The caller owns the stream and closes it with fclose. The
// error is the C library's (errno), or "write failed" when it left none.
Result<std::FILE*> open_write_stream(const fs::path& path);

// Opens the existing file `path` as a C stream that continues it: the file is
// cut to its first `keep` bytes and the stream stands at its end. Errors as
// for open_write_stream; a file shorter than `keep` is an error too.
Result<std::FILE*> open_continue_stream(const fs::path& path, std::uint64_t keep);

// Opens `path` (made when it is not there) as a C stream standing at byte
// `offset`, keeping every byte the file holds: writes there replace or grow
// the file, and a gap before `offset` reads as zeros. Errors as for
// open_write_stream.
Result<std::FILE*> open_write_at_stream(const fs::path& path, std::uint64_t offset);

// Makes sure that what was written to the file through any handle reached the
// disk (fsync / FlushFileBuffers). `file` must be open for writing (as
// open_for_lock opens it).
Result<> flush_to_disk(const FileHandle& file);

// Lets the file keep what was never written as holes: NTFS would otherwise
// fill the space before a write far into the file with zeros. Nothing to do
// on Linux, whose file systems keep holes anyway. `file` must be open for
// writing.
Result<> make_sparse(const FileHandle& file);

// Gives the volume back the space of the file's bytes [offset, offset +
// length): they read as zeros from then on, and the file keeps its size
// (Linux: fallocate's FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE; Windows:
// the file made sparse, then FSCTL_SET_ZERO_DATA). Fails where the file
// system cannot. `file` must be open for writing.
Result<> punch_hole(const FileHandle& file, std::uint64_t offset, std::uint64_t length);

// The space the volume holds for the file: its size less its holes, in
// whole blocks (Linux: st_blocks; Windows: the allocation size).
Result<std::uint64_t> allocated_size(const FileHandle& file);

// --- Below a folder the launcher owns --------------------------------------
//
// An install folder is writable by the player and by any program the player
// runs, so a link (on Windows also a junction or another reparse point) may
// stand anywhere in it. The launcher never writes, truncates or removes
// anything through one: each call below opens every folder between `root`
// and `path` without following a link (on Linux openat from the root's
// descriptor with O_NOFOLLOW on each component; on Windows a check of each
// folder's reparse attribute and FILE_FLAG_OPEN_REPARSE_POINT). `root` itself
// is the user's choice and is followed; `path` must lie below it. An empty
// `root` means a path the operator named (launcher-cli download): it is used
// as it is, links followed.
//
// A link among the folders above `path` fails the call with
// "{link} is a link; the launcher does not write through links" (kind
// ThroughLink); a link where `path` itself should be a file or a folder the
// launcher makes is removed as a link, never its target, and replaced.

// The error for a link met among the folders above what the launcher writes.
Error through_link_error(const fs::path& link);

// create_for_writing below `root`: a link at `path` is replaced by a file.
Result<FileHandle> create_below(const fs::path& root, const fs::path& path);
// open_for_writing below `root`: a link at `path` fails as a link above does.
Result<FileHandle> open_for_writing_below(const fs::path& root, const fs::path& path);
// write_file_flushed below `root`: a link at `path` is replaced by a file.
Result<> write_file_flushed_below(const fs::path& root, const fs::path& path, std::string_view bytes);
// rename_replace below `root`: a link at `to` is replaced, never followed.
Result<> rename_replace_below(const fs::path& root, const fs::path& from, const fs::path& to);
// Makes the folder `path` and those between it and `root` (an existing one
// is fine); a link where one of them should be is removed and replaced by a
// real folder. `root` is made when it is missing.
Result<> make_folders_below(const fs::path& root, const fs::path& path);
// Removes what stands at `path`: a file, a link (not its target) or a whole
// folder, whose own links are removed as links. False when nothing was there.
Result<bool> remove_below(const fs::path& root, const fs::path& path);
// Removes the folder `path` when it is empty; one that holds anything, a
// file or a link there, and nothing there at all are left as they are.
Result<> remove_empty_folder_below(const fs::path& root, const fs::path& path);
// The C streams of open_write_stream, open_continue_stream and
// open_write_at_stream, below `root`. A link at `path` is replaced when the
// stream starts the file afresh, and fails the call when bytes it holds
// would be kept.
Result<std::FILE*> open_write_stream_below(const fs::path& root, const fs::path& path);
Result<std::FILE*> open_continue_stream_below(const fs::path& root, const fs::path& path, std::uint64_t keep);
Result<std::FILE*> open_write_at_stream_below(const fs::path& root, const fs::path& path, std::uint64_t offset);

// --- Threads and processes --------------------------------------------------

// Starts `body` on a new thread: every thread of the launcher is started
// here. When the system refuses one (too many threads, no memory for its
// stack) the error is "cannot start a thread: <the system's text>", for the
// caller to fail with or to do without; no exception comes out. Shared by
// both platforms (platform_common.cpp).
Result<std::jthread> start_thread(std::move_only_function<void()> body);

// While it lives, the calling thread (only) converts between wide and
// multibyte text as UTF-8, whatever locale the process runs in; the thread's
// previous setting comes back on destruction. Libraries that turn UTF-16
// names into the thread's multibyte encoding (libarchive on Linux) then keep
// every name exact. A no-op on Windows, where wide names are used as they are.
class ScopedUtf8Locale {
public:
    ScopedUtf8Locale();
    ~ScopedUtf8Locale();
    ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
    ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

private:
    void* utf8_ = nullptr;      // the UTF-8 locale made for this object (locale_t)
    void* previous_ = nullptr;  // the thread's locale before it (locale_t)
};

// --- Programs ---------------------------------------------------------------

// Why a program could not be started: the system's error code and its text
// in the launcher's style ("… (os error N)").
struct StartFailure {
    std::uint32_t code;
    std::string text;
};

// Linux: a Windows program to start and no `wine` on PATH.
inline constexpr std::string_view WINE_MISSING_TEXT =
    "the game is a Windows program and needs Wine to run on Linux; install Wine (the wine package) and try again";

// ERROR_CANCELLED: the user declined the consent prompt for an elevated start.
inline constexpr std::uint32_t START_CANCELLED_BY_USER = 1223;

// Starts `program` with the single argument `argument` in the working folder
// `folder`, and does not wait for it. On Windows through ShellExecuteExW; on
// Linux by spawning it, a Windows program (file starting with "MZ") through
// `wine` from PATH.
std::expected<void, StartFailure> start_program(const fs::path& program, std::string_view argument,
                                                const fs::path& folder);

// --- Standard streams -----------------------------------------------------

enum class StandardStream { Output, Error };

// True when the stream is a terminal a person reads (isatty / a console
// handle that GetConsoleMode accepts); false for files, pipes and a stream
// that is not there (a GUI program started without a console).
bool is_terminal(StandardStream stream);

// Makes the terminal behind `stream` act on ANSI colour codes and tells
// whether it does. Linux terminals always do; a Windows console gets virtual
// terminal processing turned on, which consoles older than Windows 10 refuse.
bool enable_terminal_codes(StandardStream stream);

// --- Stop requests (console programs, main thread) -------------------------

// The exit status after Ctrl-C: what shells report for a program SIGINT ended.
inline constexpr int INTERRUPTED_STATUS = 130;

// While it lives, the first stop request calls `on_stop`: Ctrl-C (SIGINT;
// on Windows CTRL_C_EVENT or CTRL_BREAK_EVENT through the console control
// handler), which also sets `*interrupted`, or SIGTERM. A second request
// ends the process the system's default way. Once it is destroyed the
// default handling is back, and `on_stop` has run for any request that came
// before. `on_stop` runs on a thread of the watch (on Linux its own, woken
// by the signal handler, which itself only stores to `*interrupted` and
// posts a semaphore; on Windows the one the system starts for the console
// event), so it may take locks and wake waiters. One watch at a time;
// `*interrupted` must outlive it.
//
// With `on_pause` (Linux only; Windows has no such request), SIGTSTP
// (Ctrl-Z) calls on_pause(true) on that thread and, once it has returned,
// stops the process as the default action would, so that the shell's job
// control sees it stopped; SIGCONT (fg, bg, kill -CONT) calls
// on_pause(false).
class StopRequests {
public:
    // Fails when the watch's thread cannot be started.
    static Result<StopRequests> watch(std::function<void()> on_stop, std::atomic<bool>* interrupted,
                                      std::function<void(bool)> on_pause = {});
    StopRequests(StopRequests&&) noexcept;
    StopRequests& operator=(StopRequests&&) = delete;
    StopRequests(const StopRequests&) = delete;
    ~StopRequests();

    struct Watch;

private:
    explicit StopRequests(std::unique_ptr<Watch> watch);
    std::unique_ptr<Watch> watch_;
};

// --- Dialogs (GUI thread only) ---------------------------------------------

// The native folder picker. Returns the chosen folder, or nothing when the
// user cancels or no picker is available (that case is logged as a warning).
std::optional<fs::path> pick_folder(std::string_view title, const std::optional<fs::path>& start);
// Whether pick_folder has a dialog to show: always on Windows; on Linux
// zenity or kdialog on PATH.
bool folder_picker_available();

// Shows `folder` in the system's file manager and does not wait for it
// (ShellExecuteW "open"; on Linux xdg-open, else "gio open", from PATH).
// Fails when no file manager could be asked.
Result<> open_folder(const fs::path& folder);

// Lets another process of this user bring its window to the front (Windows
// refuses that to a process in the background unless the foreground one
// allows it: AllowSetForegroundWindow). Nothing to do on Linux.
void allow_foreground_to_others();

#ifndef _WIN32
enum class MessageKind { Information, Error };

// A message box of the desktop's own dialog program, for when the launcher's
// window cannot be made: zenity, else kdialog, else xmessage, from PATH, and
// only where a display is set ($DISPLAY or $WAYLAND_DISPLAY). Waits until it
// is closed. False when none of them could show it.
bool show_desktop_message(MessageKind kind, std::string_view caption, std::string_view text);
#endif

#ifdef _WIN32
// --- Shell links (Windows only) ---------------------------------------------

// What a shell link (.lnk) starts: the program, its working folder, the file
// whose first icon the link shows, and the link's comment.
struct ShellLink {
    fs::path target;
    fs::path working_folder;
    fs::path icon;
    std::string description;  // UTF-8
};

// Creates the shell link file `link`, or replaces the one there, through
// IShellLinkW and IPersistFile. Any thread; COM is set up for the call.
Result<> write_shell_link(const fs::path& link, const ShellLink& contents);

// UTF-16 with a terminating zero unit. A path converts from its native form,
// so unpaired surrogates survive.
std::wstring to_wide(std::string_view utf8);
std::wstring to_wide(const fs::path& path);
#endif

}  // namespace platform

}  // namespace launcher
