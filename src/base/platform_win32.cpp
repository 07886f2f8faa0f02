// The platform layer on Windows, the players' platform. See platform.h for
// what each call means.
//
// Paths stay UTF-16 from end to end: std::filesystem::path is wide on Windows,
// and only the wide ("W") API is called with it, so names that no code page
// can hold (and even unpaired surrogates) reach the system unchanged. UTF-8
// text from the rest of the launcher is widened only at this boundary.
#include "base/platform.h"
#include "base/platform_below.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <winioctl.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <winhttp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/paths.h"

namespace launcher {

namespace {

// UTF-16 to UTF-8 for texts the system hands back (error descriptions).
std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

}  // namespace

std::string os_error_text(int code) {
    const DWORD error = static_cast<DWORD>(code);
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (length != 0 && buffer != nullptr) text.assign(buffer, length);
    if (buffer != nullptr) LocalFree(buffer);
    // The system's texts end with a line break (and some with a space before
    // it); the sentence's own full stop stays, as in "Access is denied.".
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'\t')) {
        text.pop_back();
    }
    std::string description = narrow(text);
    if (description.empty()) description = "Unknown error";
    return fmt::format("{} (os error {})", description, code);
}

bool is_no_space_code(int os_code) { return os_code == ERROR_DISK_FULL || os_code == ERROR_HANDLE_DISK_FULL; }

bool is_access_denied_code(int os_code) { return os_code == ERROR_ACCESS_DENIED || os_code == ERROR_WRITE_PROTECT; }

std::string errno_error_text(int code) {
    // The C runtime's own table; strerror_s is the thread-safe form.
    char text[256] = {};
    if (strerror_s(text, sizeof text, code) != 0 || text[0] == '\0') return fmt::format("Unknown error (os error {})", code);
    return fmt::format("{} (os error {})", text, code);
}

namespace platform {
namespace {

Error last_os_error() { return os_error(static_cast<int>(GetLastError())); }

// COM for the shell calls on the calling thread, undone on scope exit when
// this scope was the one that set it up. A thread already in the other
// apartment model keeps it; the calls below work in either.
class ComScope {
public:
    ComScope() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        initialised_ = SUCCEEDED(hr);
    }
    ~ComScope() {
        if (initialised_) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    bool initialised_ = false;
};

// Releases a COM interface pointer on scope exit.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() {
        if (p_ != nullptr) p_->Release();
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    T** out() { return &p_; }
    void** out_void() { return reinterpret_cast<void**>(&p_); }

private:
    T* p_ = nullptr;
};

// The "\\?\" forms GetFinalPathNameByHandleW returns, turned back into the
// ordinary forms that every other caller and the user expect. A result too
// long for the ordinary form keeps its prefix: only that form still reaches
// the file.
std::wstring without_long_prefix(std::wstring path) {
    constexpr std::wstring_view unc = LR"(\\?\UNC\)";
    constexpr std::wstring_view local = LR"(\\?\)";
    if (path.starts_with(unc)) {
        std::wstring ordinary = LR"(\\)" + path.substr(unc.size());
        if (ordinary.size() < MAX_PATH) return ordinary;
    } else if (path.starts_with(local) && path.size() >= local.size() + 3 && path[local.size() + 1] == L':' &&
               path[local.size() + 2] == L'\\') {
        std::wstring ordinary = path.substr(local.size());
        if (ordinary.size() < MAX_PATH) return ordinary;
    }
    return path;
}

// The absolute form of an existing path with every component spelt as stored.
std::optional<std::wstring> long_full_path(const fs::path& path) {
    std::wstring full(32768, L'\0');
    DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0 || n >= full.size()) return std::nullopt;
    full.resize(n);
    std::wstring stored(32768, L'\0');
    n = GetLongPathNameW(full.c_str(), stored.data(), static_cast<DWORD>(stored.size()));
    if (n == 0 || n >= stored.size()) return std::nullopt;
    stored.resize(n);
    return stored;
}

// ShellExecuteExW reports some failures only through hInstApp; these are the
// system error codes those values stand for.
DWORD error_from_shell_code(HINSTANCE inst) {
    switch (reinterpret_cast<INT_PTR>(inst)) {
        case SE_ERR_FNF: return ERROR_FILE_NOT_FOUND;
        case SE_ERR_PNF: return ERROR_PATH_NOT_FOUND;
        case SE_ERR_ACCESSDENIED: return ERROR_ACCESS_DENIED;
        case SE_ERR_OOM: return ERROR_NOT_ENOUGH_MEMORY;
        case SE_ERR_SHARE: return ERROR_SHARING_VIOLATION;
        case SE_ERR_NOASSOC: return ERROR_NO_ASSOCIATION;
        case SE_ERR_DLLNOTFOUND: return ERROR_DLL_NOT_FOUND;
        default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace

std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    // No MB_ERR_INVALID_CHARS: malformed bytes become U+FFFD instead of
    // losing the whole text.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

std::wstring to_wide(const fs::path& path) { return path.native(); }

std::optional<fs::path> known_folder(KnownFolder folder) {
    const KNOWNFOLDERID* id = &FOLDERID_Profile;
    switch (folder) {
        case KnownFolder::RoamingAppData: id = &FOLDERID_RoamingAppData; break;
        case KnownFolder::LocalAppData: id = &FOLDERID_LocalAppData; break;
        case KnownFolder::Profile: id = &FOLDERID_Profile; break;
        case KnownFolder::Programs: id = &FOLDERID_Programs; break;
        case KnownFolder::Desktop: id = &FOLDERID_Desktop; break;
    }
    PWSTR text = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(*id, 0, nullptr, &text);
    std::optional<fs::path> result;
    if (SUCCEEDED(hr) && text != nullptr && *text != L'\0') result = fs::path(std::wstring(text));
    // The buffer is the caller's to free even when the call failed.
    CoTaskMemFree(text);
    return result;
}

Result<fs::path> module_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    while (true) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::unexpected(last_os_error());
        // A full buffer means the name was cut short.
        if (length < buffer.size() && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            return fs::path(std::wstring(buffer.data(), length));
        }
        if (buffer.size() >= 32768 * 2) return std::unexpected(os_error(ERROR_INSUFFICIENT_BUFFER));
        buffer.resize(buffer.size() * 2);
    }
}

void FileHandle::close() {
    if (native_ != invalid()) {
        CloseHandle(native_);
        native_ = invalid();
    }
}

Result<FileHandle> open_for_lock(const fs::path& path) {
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    return FileHandle(handle);
}

Result<FileHandle> open_for_reading(const fs::path& path) {
    // Writers are let be: a repair reads the parts it fetched from the file
    // that it keeps open to write the next ones into.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    return FileHandle(handle);
}

Result<FileHandle> open_while_written(const fs::path& path) {
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    return FileHandle(handle);
}

namespace {
// The error of a file opened for writing: one that another program holds
// open (the game, mostly, or a virus scanner) says so and what to do.
Error open_for_writing_error() {
    const DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
        return Error(fmt::format("the file is in use by another program (close the game) (os error {})", error),
                     ErrorKind::FileInUse);
    }
    return os_error(static_cast<int>(error));
}
}  // namespace

Result<FileHandle> create_for_writing(const fs::path& path) {
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(open_for_writing_error());
    return FileHandle(handle);
}

Result<FileHandle> open_for_writing(const fs::path& path) {
    // Sharing writes with the other handles of the unpack's own tasks.
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(open_for_writing_error());
    return FileHandle(handle);
}

// Handles are limited only by memory on Windows.
std::optional<std::uint64_t> raise_open_file_limit() { return std::nullopt; }

namespace {
// An OVERLAPPED carrying only a file offset: on a handle opened without
// FILE_FLAG_OVERLAPPED the call still completes before it returns, at that
// offset, and leaves the handle's own position alone for other threads.
OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}
constexpr std::size_t MAX_IO = 1u << 30;  // one call moves less than 4 GiB
}  // namespace

Result<std::size_t> read_at(const FileHandle& file, std::uint64_t offset, std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        OVERLAPPED overlapped = at_offset(offset + got);
        DWORD wanted = static_cast<DWORD>(std::min(into.size() - got, MAX_IO));
        DWORD n = 0;
        if (!ReadFile(file.native(), into.data() + got, wanted, &n, &overlapped)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return std::unexpected(last_os_error());
        }
        if (n == 0) break;
        got += n;
    }
    return got;
}

Result<> write_at(const FileHandle& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::size_t put = 0;
    while (put < bytes.size()) {
        OVERLAPPED overlapped = at_offset(offset + put);
        DWORD wanted = static_cast<DWORD>(std::min(bytes.size() - put, MAX_IO));
        DWORD n = 0;
        if (!WriteFile(file.native(), bytes.data() + put, wanted, &n, &overlapped)) return std::unexpected(last_os_error());
        if (n == 0) return std::unexpected(os_error(ERROR_DISK_FULL));
        put += n;
    }
    return {};
}

Result<std::uint64_t> file_size(const FileHandle& file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.native(), &size)) return std::unexpected(last_os_error());
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<SystemProxy> user_https_proxy() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    // The strings are the caller's to free, whichever of them are set.
    auto take = [](LPWSTR text) {
        std::string value = text != nullptr ? narrow(text) : std::string();
        if (text != nullptr) GlobalFree(text);
        return value;
    };
    const std::string servers = take(config.lpszProxy);
    const std::string bypass = take(config.lpszProxyBypass);
    (void)take(config.lpszAutoConfigUrl);  // a proxy script is not run
    return proxy_from_settings(servers, bypass);
}

unsigned logical_processors() {
    // The processors this process may run on: a process limited to some
    // (start /affinity, a job object, taskset under Wine) gets no more
    // threads than those. A process that spans processor groups has no
    // single mask (GetProcessAffinityMask then says 0): all of them count.
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        unsigned count = 0;
        for (DWORD_PTR bits = process_mask; bits != 0; bits &= bits - 1) ++count;
        return count;
    }
    DWORD count = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return count > 0 ? static_cast<unsigned>(count) : 1u;
}

void* allocate_buffer(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void release_buffer(void* data) { std::free(data); }

Result<LockAttempt> try_lock_exclusive(const FileHandle& file) {
    OVERLAPPED whole_file{};  // offset 0
    if (LockFileEx(file.native(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFF, 0xFFFFFFFF,
                   &whole_file)) {
        return LockAttempt::Locked;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION) return LockAttempt::HeldElsewhere;
    return std::unexpected(os_error(static_cast<int>(error)));
}

namespace {

// All of `bytes` into the open file, then to the disk.
Result<> write_all_flushed(const FileHandle& file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file.native(), bytes.data(), piece, &written, nullptr)) return std::unexpected(last_os_error());
        bytes.remove_prefix(written);
    }
    if (!FlushFileBuffers(file.native())) return std::unexpected(last_os_error());
    return {};
}

}  // namespace

Result<> write_file_flushed(const fs::path& path, std::string_view bytes) {
    FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.is_open()) return std::unexpected(last_os_error());
    return write_all_flushed(file, bytes);
}

Result<> rename_replace(const fs::path& from, const fs::path& to) {
    // No MOVEFILE_COPY_ALLOWED: across volumes the caller copies itself, so it
    // knows whether the original is still there.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return std::unexpected(last_os_error());
    return {};
}

Result<> copy_file_over(const fs::path& from, const fs::path& to) {
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) return std::unexpected(last_os_error());
    return {};
}

Result<> remove_file(const fs::path& path) {
    if (!DeleteFileW(path.c_str())) return std::unexpected(last_os_error());
    return {};
}

Result<std::uint64_t> free_space(const fs::path& folder) {
    // The first count is what this user may still fill, quotas included.
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(nearest_existing(folder).c_str(), &available, nullptr, nullptr))
        return std::unexpected(last_os_error());
    return static_cast<std::uint64_t>(available.QuadPart);
}

Result<fs::path> canonical_path(const fs::path& path) {
    // Backup semantics let the handle name a folder as well as a file; no
    // access right is needed just to ask for its name.
    HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_os_error());
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD length = 0;
    DWORD error = ERROR_SUCCESS;
    while (true) {
        length = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        error = GetLastError();
        if (length != 0 && length < buffer.size()) break;
        // Too small. Windows returns the size needed; Wine returns 0 with
        // ERROR_MORE_DATA, and then doubling finds the size.
        const bool too_small = length != 0 || error == ERROR_MORE_DATA || error == ERROR_INSUFFICIENT_BUFFER;
        if (!too_small || buffer.size() > 65536) break;
        buffer.resize(std::max<std::size_t>(length + 1, buffer.size() * 2));
        length = 0;
    }
    CloseHandle(handle);
    if (length == 0 && error == ERROR_MORE_DATA) {
        // Wine answers names longer than MAX_PATH this way whatever the
        // buffer; the full path with each component's stored name is the
        // next best form (it does not follow links).
        if (auto full = long_full_path(path)) return fs::path(without_long_prefix(*full));
    }
    if (length == 0) return std::unexpected(os_error(static_cast<int>(error)));
    return fs::path(without_long_prefix(std::wstring(buffer.data(), length)));
}

std::expected<void, StartFailure> start_program(const fs::path& program, std::string_view argument,
                                                const fs::path& folder) {
    // The shell may hand the start to extensions that need COM on this thread.
    ComScope com;
    const std::wstring file = to_wide(program);
    const std::wstring parameters = to_wide(argument);
    const std::wstring directory = to_wide(folder);

    static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "the 64-bit layout of the shell request");
    SHELLEXECUTEINFOW request{};  // every member not set below stays zero
    request.cbSize = sizeof request;
    request.fMask = SEE_MASK_NOCLOSEPROCESS;
    request.hwnd = nullptr;
    request.lpVerb = nullptr;  // the file's default verb
    request.lpFile = file.c_str();
    request.lpParameters = parameters.c_str();
    request.lpDirectory = directory.c_str();
    request.nShow = SW_SHOWNORMAL;

    if (ShellExecuteExW(&request)) {
        // The launcher does not watch the game.
        if (request.hProcess != nullptr) CloseHandle(request.hProcess);
        return {};
    }
    DWORD code = GetLastError();
    if (code == ERROR_SUCCESS) code = error_from_shell_code(request.hInstApp);
    return std::unexpected(StartFailure{code, os_error_text(static_cast<int>(code))});
}

Result<> write_shell_link(const fs::path& link, const ShellLink& contents) {
    ComScope com;
    const auto failed = [](HRESULT hr, std::string_view what) {
        return std::unexpected(os_error(static_cast<int>(hr)).context(std::string(what)));
    };
    ComPtr<IShellLinkW> shell_link;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  shell_link.out_void());
    if (FAILED(hr)) return failed(hr, "no shell link object");
    // The link's fields hold at most MAX_PATH characters each.
    if (FAILED(hr = shell_link->SetPath(contents.target.c_str()))) return failed(hr, "cannot set the link's target");
    if (FAILED(hr = shell_link->SetWorkingDirectory(contents.working_folder.c_str())))
        return failed(hr, "cannot set the link's working folder");
    if (FAILED(hr = shell_link->SetIconLocation(contents.icon.c_str(), 0)))
        return failed(hr, "cannot set the link's icon");
    if (FAILED(hr = shell_link->SetDescription(to_wide(std::string_view(contents.description)).c_str())))
        return failed(hr, "cannot set the link's comment");
    ComPtr<IPersistFile> file;
    if (FAILED(hr = shell_link->QueryInterface(IID_IPersistFile, file.out_void())))
        return failed(hr, "the shell link cannot be saved");
    if (FAILED(hr = file->Save(link.c_str(), TRUE))) return failed(hr, "cannot save the link");
    return {};
}

std::optional<fs::path> pick_folder(std::string_view title, const std::optional<fs::path>& start) {
    ComScope com;
    ComPtr<IFileOpenDialog> dialog;
    HRESULT hr = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                  dialog.out_void());
    if (FAILED(hr)) {
        logging::app().warn("no folder picker available: {}", os_error_text(static_cast<int>(hr)));
        return std::nullopt;
    }
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
    dialog->SetTitle(to_wide(title).c_str());
    if (start && !start->empty()) {
        ComPtr<IShellItem> folder;
        // A starting folder that no longer exists just leaves the default.
        if (SUCCEEDED(SHCreateItemFromParsingName(to_wide(*start).c_str(), nullptr, IID_IShellItem,
                                                  folder.out_void()))) {
            dialog->SetFolder(folder.get());
        }
    }
    hr = dialog->Show(nullptr);
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::nullopt;
    if (FAILED(hr)) {
        logging::app().warn("the folder picker failed: {}", os_error_text(static_cast<int>(hr)));
        return std::nullopt;
    }
    ComPtr<IShellItem> chosen;
    if (FAILED(dialog->GetResult(chosen.out()))) return std::nullopt;
    PWSTR name = nullptr;
    if (FAILED(chosen->GetDisplayName(SIGDN_FILESYSPATH, &name)) || name == nullptr) return std::nullopt;
    fs::path result{std::wstring(name)};
    CoTaskMemFree(name);
    return result;
}

void allow_foreground_to_others() { (void)AllowSetForegroundWindow(ASFW_ANY); }

bool folder_picker_available() { return true; }

Result<> open_folder(const fs::path& folder) {
    // Explorer may be reached through shell extensions that need COM.
    ComScope com;
    const std::wstring path = to_wide(folder);
    HINSTANCE done = ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    // Values above 32 mean success.
    if (reinterpret_cast<INT_PTR>(done) > 32) return {};
    const DWORD code = error_from_shell_code(done);
    return std::unexpected(os_error(static_cast<int>(code)).context("cannot open the folder"));
}

Result<std::FILE*> open_write_stream(const fs::path& path) {
    errno = 0;
    std::FILE* file = _wfopen(path.c_str(), L"wb");
    if (file == nullptr) {
        // The C runtime reports through errno; a failure that left no code
        // still needs a text.
        const int code = errno;
        return std::unexpected(code != 0 ? errno_error(code) : Error("write failed"));
    }
    return file;
}

Result<std::FILE*> open_continue_stream(const fs::path& path, std::uint64_t keep) {
    errno = 0;
    std::FILE* file = _wfopen(path.c_str(), L"r+b");
    if (file == nullptr) {
        const int code = errno;
        return std::unexpected(code != 0 ? errno_error(code) : Error("write failed"));
    }
    auto give_up = [file](Error error) {
        std::fclose(file);
        return std::unexpected(std::move(error));
    };
    const int fd = _fileno(file);
    const __int64 size = _filelengthi64(fd);
    if (size < 0) return give_up(errno_error(errno));
    if (static_cast<std::uint64_t>(size) < keep)
        return give_up(Error(fmt::format("the file holds {} bytes, not the {} expected", size, keep)));
    if (const errno_t code = _chsize_s(fd, static_cast<__int64>(keep)); code != 0) return give_up(errno_error(code));
    if (_fseeki64(file, 0, SEEK_END) != 0) return give_up(errno_error(errno));
    return file;
}

Result<std::FILE*> open_write_at_stream(const fs::path& path, std::uint64_t offset) {
    errno = 0;
    // "r+" keeps the file's bytes but needs the file; "w+" would cut it.
    std::FILE* file = _wfopen(path.c_str(), L"r+b");
    if (file == nullptr && errno == ENOENT) file = _wfopen(path.c_str(), L"w+b");
    if (file == nullptr) {
        const int code = errno;
        return std::unexpected(code != 0 ? errno_error(code) : Error("write failed"));
    }
    if (_fseeki64(file, static_cast<__int64>(offset), SEEK_SET) != 0) {
        const int code = errno;
        std::fclose(file);
        return std::unexpected(errno_error(code));
    }
    return file;
}

Result<> flush_to_disk(const FileHandle& file) {
    if (!FlushFileBuffers(file.native())) return std::unexpected(last_os_error());
    return {};
}

Result<> make_sparse(const FileHandle& file) {
    DWORD returned = 0;
    if (!DeviceIoControl(file.native(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr))
        return std::unexpected(last_os_error());
    return {};
}

// A range zeroed in a file that is not sparse keeps its clusters: the file
// is made sparse first (again, which costs nothing), and a volume that keeps
// no sparse files (FAT) fails there.
Result<> punch_hole(const FileHandle& file, std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return {};
    TRY(make_sparse(file));
    FILE_ZERO_DATA_INFORMATION zero{};
    zero.FileOffset.QuadPart = static_cast<LONGLONG>(offset);
    zero.BeyondFinalZero.QuadPart = static_cast<LONGLONG>(offset + length);
    DWORD returned = 0;
    if (!DeviceIoControl(file.native(), FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &returned, nullptr))
        return std::unexpected(last_os_error());
    return {};
}

Result<std::uint64_t> allocated_size(const FileHandle& file) {
    FILE_STANDARD_INFO info{};
    if (!GetFileInformationByHandleEx(file.native(), FileStandardInfo, &info, sizeof info))
        return std::unexpected(last_os_error());
    return static_cast<std::uint64_t>(info.AllocationSize.QuadPart);
}

// --- Below a folder the launcher owns ----------------------------------------
//
// Windows has no descriptor-relative opens for the launcher to walk with, so
// every folder between the root and the target is looked at in turn: one
// that carries the reparse attribute (a symbolic link, a junction, a mount
// point) is never passed through, and the target itself is opened with
// FILE_FLAG_OPEN_REPARSE_POINT, so that a link put there after the look is
// opened as itself, not followed.

namespace {

constexpr DWORD NO_ATTRIBUTES = INVALID_FILE_ATTRIBUTES;
// What the C runtime's own opens share: the download's record keeper and the
// unpack behind it open the archive again while its stream writes.
constexpr DWORD STREAM_SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The attributes of the entry at `path` itself, as its folder lists it: a
// link is described as a link even where the system would follow it for
// GetFileAttributesW (Wine does) or where its target is gone.
DWORD own_attributes(const fs::path& path) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return GetFileAttributesW(path.c_str());
    FindClose(search);
    return found.dwFileAttributes;
}

bool is_reparse(DWORD attributes) {
    return attributes != NO_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Removes the link at `path` as a link: RemoveDirectoryW takes a junction or
// a folder link away without touching its target, DeleteFileW a file link.
Result<> remove_link(const fs::path& path, DWORD attributes) {
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(path.c_str())
                                                                      : DeleteFileW(path.c_str());
    if (!removed && GetLastError() != ERROR_FILE_NOT_FOUND) return std::unexpected(last_os_error());
    return {};
}

Result<std::vector<fs::path>> components_below(const fs::path& root, const fs::path& path) {
    const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    std::vector<fs::path> parts;
    bool outside = relative.empty();
    for (const fs::path& part : relative) {
        if (part.empty() || part == ".") continue;
        if (part == "..") outside = true;
        parts.push_back(part);
    }
    if (outside) return fail(fmt::format("{} lies outside {}", display_path(path), display_path(root)));
    return parts;
}

// Looks at every folder between `root` and `path` (`path` itself too when
// `whole`). With `make`, a missing folder is made and a link in a folder's
// place is replaced by one; without, a link is the through-link error and
// a missing folder makes the result false.
Result<bool> walk_folders(const fs::path& root, const fs::path& path, bool make, bool whole) {
    const auto parts = TRY(components_below(root, path));
    if (!whole && parts.empty())
        return fail(fmt::format("{} is the folder itself, not a path below it", display_path(path)));
    fs::path folder = root;
    const std::size_t folders = whole ? parts.size() : parts.size() - 1;
    for (std::size_t i = 0; i < folders; ++i) {
        folder /= parts[i];
        DWORD attributes = own_attributes(folder);
        if (is_reparse(attributes)) {
            if (!make) return std::unexpected(through_link_error(folder));
            TRY(remove_link(folder, attributes));
            logging::install_log().warn("{} was a link; replaced by a folder", display_path(folder));
            attributes = NO_ATTRIBUTES;
        }
        if (attributes == NO_ATTRIBUTES) {
            if (!make) return false;
            if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
                return std::unexpected(last_os_error());
            attributes = own_attributes(folder);
        }
        if (attributes == NO_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || is_reparse(attributes))
            return std::unexpected(os_error(ERROR_DIRECTORY));
    }
    return true;
}

// The folders above `path` checked, and a link at `path` removed when
// `replace_link` (else the through-link error).
Result<> prepare_target(const fs::path& root, const fs::path& path, bool replace_link) {
    if (!TRY(walk_folders(root, path, false, false))) return std::unexpected(os_error(ERROR_PATH_NOT_FOUND));
    const DWORD attributes = own_attributes(path);
    if (!is_reparse(attributes)) return {};
    if (!replace_link) return std::unexpected(through_link_error(path));
    TRY(remove_link(path, attributes));
    logging::install_log().warn("{} was a link; replaced by a file", display_path(path));
    return {};
}

Result<FileHandle> open_target(const fs::path& root, const fs::path& path, DWORD share, DWORD disposition,
                               bool replace_link) {
    if (!root.empty()) TRY(prepare_target(root, path, replace_link));
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, share, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL | (root.empty() ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::unexpected(open_for_writing_error());
    FileHandle file(handle);
    if (!root.empty()) {
        // A link laid between the look and the open is opened as itself.
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(file.native(), &info)) return std::unexpected(last_os_error());
        if (is_reparse(info.dwFileAttributes)) return std::unexpected(through_link_error(path));
    }
    return file;
}

Result<> empty_folder(const fs::path& folder) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return {};
        return std::unexpected(last_os_error());
    }
    std::vector<std::pair<fs::path, DWORD>> entries;
    do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        entries.emplace_back(folder / found.cFileName, found.dwFileAttributes);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    for (const auto& [entry, attributes] : entries) {
        if (is_reparse(attributes)) {
            TRY(remove_link(entry, attributes));
        } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            TRY(empty_folder(entry));
            if (!RemoveDirectoryW(entry.c_str())) return std::unexpected(last_os_error());
        } else if (!DeleteFileW(entry.c_str())) {
            return std::unexpected(last_os_error());
        }
    }
    return {};
}

Result<std::FILE*> stream_of(FileHandle file) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.native()), _O_WRONLY | _O_BINARY);
    if (fd < 0) return std::unexpected(errno_error(errno));
    // The descriptor owns the handle now.
    (void)file.release();
    std::FILE* stream = _fdopen(fd, "wb");
    if (stream == nullptr) {
        const int code = errno;
        _close(fd);
        return std::unexpected(errno_error(code));
    }
    return stream;
}

}  // namespace

Result<FileHandle> create_below(const fs::path& root, const fs::path& path) {
    return open_target(root, path, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_ALWAYS, true);
}

Result<FileHandle> open_for_writing_below(const fs::path& root, const fs::path& path) {
    return open_target(root, path, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING, false);
}

Result<> write_file_flushed_below(const fs::path& root, const fs::path& path, std::string_view bytes) {
    if (root.empty()) return write_file_flushed(path, bytes);
    const FileHandle file = TRY(open_target(root, path, FILE_SHARE_READ, CREATE_ALWAYS, true));
    return write_all_flushed(file, bytes);
}

Result<> rename_replace_below(const fs::path& root, const fs::path& from, const fs::path& to) {
    if (!root.empty()) {
        if (!TRY(walk_folders(root, from, false, false)) || !TRY(walk_folders(root, to, false, false)))
            return std::unexpected(os_error(ERROR_PATH_NOT_FOUND));
    }
    // MoveFileExW replaces a link at `to` itself, never its target.
    return rename_replace(from, to);
}

Result<> below::make_folders(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    fs::create_directories(root, ec);
    TRY(walk_folders(root, path, true, true));
    return {};
}

Result<bool> below::remove(const fs::path& root, const fs::path& path) {
    if (!TRY(walk_folders(root, path, false, false))) return false;
    const DWORD attributes = own_attributes(path);
    if (attributes == NO_ATTRIBUTES) return false;
    if (is_reparse(attributes)) {
        TRY(remove_link(path, attributes));
        return true;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        TRY(empty_folder(path));
        if (!RemoveDirectoryW(path.c_str())) return std::unexpected(last_os_error());
        return true;
    }
    if (!DeleteFileW(path.c_str())) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return false;
        return std::unexpected(last_os_error());
    }
    return true;
}

Result<> remove_empty_folder_below(const fs::path& root, const fs::path& path) {
    if (!root.empty() && !TRY(walk_folders(root, path, false, false))) return {};
    const DWORD attributes = own_attributes(path);
    if (attributes == NO_ATTRIBUTES || is_reparse(attributes) || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return {};
    if (!RemoveDirectoryW(path.c_str())) {
        const DWORD error = GetLastError();
        if (error != ERROR_DIR_NOT_EMPTY && error != ERROR_FILE_NOT_FOUND) return std::unexpected(os_error(static_cast<int>(error)));
    }
    return {};
}

Result<std::FILE*> open_write_stream_below(const fs::path& root, const fs::path& path) {
    if (root.empty()) return open_write_stream(path);
    return stream_of(TRY(open_target(root, path, STREAM_SHARING, CREATE_ALWAYS, true)));
}

Result<std::FILE*> open_continue_stream_below(const fs::path& root, const fs::path& path, std::uint64_t keep) {
    if (root.empty()) return open_continue_stream(path, keep);
    FileHandle file = TRY(open_target(root, path, STREAM_SHARING, OPEN_EXISTING, false));
    const std::uint64_t size = TRY(file_size(file));
    if (size < keep) return fail(fmt::format("the file holds {} bytes, not the {} expected", size, keep));
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(keep);
    if (!SetFilePointerEx(file.native(), at, nullptr, FILE_BEGIN) || !SetEndOfFile(file.native()))
        return std::unexpected(last_os_error());
    return stream_of(std::move(file));
}

Result<std::FILE*> open_write_at_stream_below(const fs::path& root, const fs::path& path, std::uint64_t offset) {
    if (root.empty()) return open_write_at_stream(path, offset);
    FileHandle file = TRY(open_target(root, path, STREAM_SHARING, OPEN_ALWAYS, false));
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file.native(), at, nullptr, FILE_BEGIN)) return std::unexpected(last_os_error());
    return stream_of(std::move(file));
}

// Wide names are used as they are on Windows: nothing to switch.
ScopedUtf8Locale::ScopedUtf8Locale() = default;
ScopedUtf8Locale::~ScopedUtf8Locale() = default;

namespace {

HANDLE standard_handle(StandardStream stream) {
    return GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

bool is_terminal(StandardStream stream) {
    HANDLE handle = standard_handle(stream);
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool enable_terminal_codes(StandardStream stream) {
    HANDLE handle = standard_handle(stream);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetConsoleMode(handle, &mode) == 0) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// The console control handler runs on a thread the system starts for the
// event, where on_stop may run as it is; the mutex keeps it from running
// once the watch has ended.
struct StopRequests::Watch {
    std::function<void()> on_stop;
};

namespace {

std::mutex stop_mutex;
StopRequests::Watch* stop_watch = nullptr;  // guarded by stop_mutex
std::atomic<std::atomic<bool>*> stop_interrupted{nullptr};
std::atomic<bool> stop_seen{false};

BOOL WINAPI on_console_control(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    // The second request goes on to the default handler, which ends the process.
    if (stop_seen.exchange(true)) return FALSE;
    if (auto* interrupted = stop_interrupted.load()) interrupted->store(true);
    std::lock_guard lock(stop_mutex);
    if (stop_watch != nullptr && stop_watch->on_stop) stop_watch->on_stop();
    return TRUE;
}

}  // namespace

StopRequests::StopRequests(std::unique_ptr<Watch> watch) : watch_(std::move(watch)) {}

StopRequests::StopRequests(StopRequests&&) noexcept = default;

Result<StopRequests> StopRequests::watch(std::function<void()> on_stop, std::atomic<bool>* interrupted,
                                         std::function<void(bool)>) {
    auto watch = std::make_unique<Watch>();
    watch->on_stop = std::move(on_stop);
    {
        std::lock_guard lock(stop_mutex);
        stop_watch = watch.get();
    }
    stop_interrupted.store(interrupted);
    stop_seen.store(false);
    SetConsoleCtrlHandler(on_console_control, TRUE);
    return StopRequests(std::move(watch));
}

StopRequests::~StopRequests() {
    if (!watch_) return;
    SetConsoleCtrlHandler(on_console_control, FALSE);
    {
        std::lock_guard lock(stop_mutex);
        stop_watch = nullptr;
    }
    stop_interrupted.store(nullptr);
}

}  // namespace platform

}  // namespace launcher
