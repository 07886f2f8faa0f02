// A stand-in for the game in the Windows platform tests: started through
// start_program, it records how it was started so the test can check the
// command line and the working folder the shell gave it.
//
// It writes, UTF-8, one item per line, to "started.txt" in its working
// folder: its process id, its working folder, then each argument as CommandLineToArgvW splits
// the command line (the program name included), then "end". The file is
// written under a temporary name and renamed, so a reader never sees half of
// it.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <shellapi.h>

#include <string>

namespace launcher {

namespace {

std::string utf8(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return {};
    std::string out(static_cast<std::size_t>(length - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    return out;
}

}  // namespace

}  // namespace launcher

int main() {
    wchar_t cwd[32768];
    if (GetCurrentDirectoryW(32768, cwd) == 0) return 2;
    std::string report = std::to_string(GetCurrentProcessId()) + "\n" + launcher::utf8(cwd) + "\n";
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) return 3;
    for (int i = 0; i < argc; ++i) report += launcher::utf8(argv[i]) + "\n";
    LocalFree(argv);
    report += "end\n";

    HANDLE file = CreateFileW(L"started.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 4;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
    CloseHandle(file);
    if (!ok || written != report.size()) return 5;
    return MoveFileExW(L"started.tmp", L"started.txt", MOVEFILE_REPLACE_EXISTING) ? 0 : 6;
}
