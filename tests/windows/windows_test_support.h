// Folders and files for the Windows suites (run under Wine): a fresh folder
// whose name holds non-ASCII and non-BMP characters, removed afterwards even
// past MAX_PATH, and whole-file read and write.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace launcher {

namespace windows_test {

namespace fs = std::filesystem;

// Deletes a folder tree of any depth (the "\\?\" form reaches past MAX_PATH).
inline void remove_tree(const std::wstring& long_path) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((long_path + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = long_path + L"\\" + name;
            SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_tree(child);
            } else {
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    // A folder that was a started program's working folder stays busy for a
    // moment after the program ends (its console host leaves a little later).
    for (int i = 0; i < 100 && !RemoveDirectoryW(long_path.c_str()) && GetLastError() == ERROR_SHARING_VIOLATION; ++i)
        Sleep(100);
}

// A fresh folder under the system's temporary folder, removed afterwards.
// Its name holds non-ASCII and non-BMP characters, so every test that works
// inside it also shows that such names pass through unchanged.
class TempDir {
public:
    TempDir() {
        wchar_t base[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, base);
        for (unsigned attempt = GetTickCount();; ++attempt) {
            path_ = fs::path(base) / (L"quorvel-\u00e9\u2014\U0001F3AE-" + std::to_wstring(GetCurrentProcessId()) +
                                      L"-" + std::to_wstring(attempt));
            if (CreateDirectoryW(path_.c_str(), nullptr)) break;
        }
    }
    ~TempDir() { remove_tree(long_form(path_).native()); }
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& child) const { return path_ / child; }

    // The "\\?\" form, which reaches paths longer than MAX_PATH.
    static fs::path long_form(const fs::path& path) { return fs::path(L"\\\\?\\" + path.native()); }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace windows_test

}  // namespace launcher
