// The core modules on Windows (run under Wine): the places on disk from the
// known folders, a download's record and the archive it continues, the
// settings file with wide paths, game lookup, relocation
// with its copy fallback, the shortcuts to the moved launcher, and the game
// start through the shell. The Linux
// suites cover the same modules on the POSIX platform layer.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/paths.h"
#include "base/platform.h"
#include "job/disk_space.h"
#include "unpack/entry_name.h"
#include "job/output_file.h"
#include "job/progress_events.h"
#include "net/resume_record.h"
#include "unpack/unpack.h"
#include "settings/config.h"
#include "settings/game_lookup.h"
#include "settings/launch.h"
#include "settings/locations.h"
#include "settings/relocate.h"
#include "settings/shortcuts.h"
#include "windows/windows_test_support.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

using namespace windows_test;


// --- A small volume ----------------------------------------------------------------
// CTest's windows_small_disk fixture mounts a 1 MiB tmpfs where
// QUORVEL_SMALL_DISK (a Windows path) points. Where it cannot mount (not
// root), the folder is not there and these cases are skipped.

std::optional<fs::path> small_disk() {
    const wchar_t* folder = _wgetenv(L"QUORVEL_SMALL_DISK");
    if (folder == nullptr || *folder == L'\0' || !fs::is_directory(folder)) return std::nullopt;
    return fs::path(folder);
}

TEST(WindowsDisk, FreeSpaceOfTheSmallVolumeAndTheCheckBeforeAnInstall) {
    auto small = small_disk();
    if (!small) GTEST_SKIP() << "no small volume in QUORVEL_SMALL_DISK";
    auto free = platform::free_space(*small / L"quorvel \u00fc" / L"not yet");
    ASSERT_TRUE(free) << free.error().chain();
    EXPECT_GT(*free, 0u);
    EXPECT_LE(*free, 1024u * 1024);
    auto refused = check_free_space(*small / L"quorvel", 12 * 1024 * 1024 + 400 * 1024);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "not enough disk space in " + display_path(*small / L"quorvel") +
                                           ": the client needs 12.4 MB, " + format_bytes(*free) + " free");
    EXPECT_TRUE(check_free_space(*small, *free));
}

TEST(WindowsDisk, AFullDiskSaysSo) {
    auto small = small_disk();
    if (!small) GTEST_SKIP() << "no small volume in QUORVEL_SMALL_DISK";
    const fs::path target = *small / L"big.pak";
    Result<> written;
    {
        auto file = OutputFile::create(target);
        ASSERT_TRUE(file) << file.error().chain();
        std::string chunk(256 * 1024, 'z');
        for (int i = 0; i < 8 && written; ++i) written = file->write(chunk);
        if (written) written = file->close();
    }
    fs::remove(target);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().chain(), "No space left on device (os error 28)");
}

// --- A download's record -------------------------------------------------------------

// The archive continued after its recorded length (a tail past it cut), while
// the keeper flushes it through a handle of its own and renames new records
// over the old one.
TEST(WindowsResume, TheArchiveContinuesAtItsRecordedLengthAndTheRecordMovesOn) {
    TempDir dir;
    const fs::path archive = dir / L"client \u00fc.7z";
    const fs::path path = resume_record_path(archive);
    const std::uint64_t step = RecordKeeper::RECORD_STEP;
    ResumeRecord record{"https://127.0.0.1:8443/client.7z", 4 * step, "\"abc\"", step};
    write_file(archive, std::string(step, 'a') + "garbage past the record");
    ASSERT_TRUE(write_resume_record(path, record));
    EXPECT_EQ(read_resume_record(path).value(), record);

    auto file = OutputFile::continue_at(archive, step);
    ASSERT_TRUE(file) << file.error().chain();
    auto keeper = RecordKeeper::start(archive, path, record, record.length);
    ASSERT_TRUE(keeper) << keeper.error().chain();
    ASSERT_TRUE(file->write(std::string(2 * step, 'b')));
    ASSERT_TRUE(file->flush());
    ASSERT_TRUE((*keeper)->written(3 * step));
    ASSERT_TRUE(file->write(std::string_view("end")));
    ASSERT_TRUE(file->flush());
    ASSERT_TRUE((*keeper)->settle(3 * step + 3));
    ASSERT_TRUE(file->close());
    record.length = 3 * step + 3;
    EXPECT_EQ(read_resume_record(path).value(), record);
    EXPECT_EQ(read_file(archive), std::string(step, 'a') + std::string(2 * step, 'b') + "end");
    EXPECT_FALSE(fs::exists(path.native() + L".new"));
}

// A range fetched ahead of the file's first bytes: written at its place in a
// file that is not there yet, then the bytes before it, each kept; the record
// names the range past its length.
TEST(WindowsResume, ARangePastTheLengthIsWrittenAtItsPlaceAndRecorded) {
    TempDir dir;
    const fs::path archive = dir / L"client \u00fc.7z";
    const fs::path path = resume_record_path(archive);
    const std::uint64_t step = RecordKeeper::RECORD_STEP;
    ResumeRecord record{"https://127.0.0.1:8443/client.7z", 4 * step, "\"abc\"", 0};
    ASSERT_TRUE(write_resume_record(path, record));
    {
        auto ahead = OutputFile::write_at(archive, 3 * step);
        ASSERT_TRUE(ahead) << ahead.error().chain();
        auto keeper = RecordKeeper::start(archive, path, record, 3 * step);
        ASSERT_TRUE(keeper) << keeper.error().chain();
        ASSERT_TRUE(ahead->write(std::string(step, 'z')));
        ASSERT_TRUE(ahead->flush());
        ASSERT_TRUE((*keeper)->settle(4 * step));
        ASSERT_TRUE(ahead->close());
    }
    record.also = {{3 * step, 4 * step}};
    EXPECT_EQ(read_resume_record(path).value(), record);
    {
        auto first = OutputFile::write_at(archive, 0);
        ASSERT_TRUE(first) << first.error().chain();
        ASSERT_TRUE(first->write(std::string(step, 'a')));
        ASSERT_TRUE(first->close());
    }
    const std::string held = read_file(archive);
    ASSERT_EQ(held.size(), 4 * step);
    EXPECT_EQ(held.substr(0, step), std::string(step, 'a'));
    EXPECT_EQ(held.substr(step, 2 * step), std::string(2 * step, '\0')) << "the gap reads as zeros";
    EXPECT_EQ(held.substr(3 * step), std::string(step, 'z')) << "the range ahead is kept";
}

// --- The unpack against what a player's Windows holds ------------------------------
// The archives are written by write_7z.py when the build is configured
// (tests/windows/CMakeLists.txt); QUORVEL_TEST_ARCHIVES is their folder.

std::optional<fs::path> test_archive(const wchar_t* name) {
    const wchar_t* folder = _wgetenv(L"QUORVEL_TEST_ARCHIVES");
    if (folder == nullptr || *folder == L'\0') return std::nullopt;
    return fs::path(folder) / name;
}

Result<> unpack_quietly(const fs::path& archive, const fs::path& install_dir) {
    auto channel = make_event_channel();
    ProgressSink sink(std::move(channel.sender), [] {});
    ProgressEvents unpacking(sink, ProgressPhase::Unpacking);
    return unpack_archive(archive, install_dir, JobControl{}, unpacking);
}

TEST(WindowsUnpack, AGameThatIsRunningIsNamedWithWhatToDo) {
    auto archive = test_archive(L"in-use.7z");
    ASSERT_TRUE(archive && fs::exists(*archive)) << "QUORVEL_TEST_ARCHIVES has no in-use.7z";
    TempDir dir;
    const fs::path install = dir / L"Spiele \u00fc";
    const fs::path game = install / "system" / "l2.exe";
    write_file(game, "MZ old game");
    // The game as it runs: its executable open, shared for reading only.
    HANDLE running = CreateFileW(game.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(running, INVALID_HANDLE_VALUE);
    auto result = unpack_quietly(*archive, install);
    CloseHandle(running);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "unpacking failed: cannot write " + display_path(game) +
                                          ": the file is in use by another program (close the game) (os error 32)");
    EXPECT_EQ(read_file(game), "MZ old game");
    // Once the game is closed the same unpack goes through.
    auto again = unpack_quietly(*archive, install);
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_TRUE(read_file(game).starts_with("MZ new game "));
}

// --- Below the install folder ------------------------------------------------------

TEST(WindowsBelow, FilesAndFoldersAreMadeAndRemovedBelowTheRoot) {
    TempDir dir;
    const fs::path root = dir / L"Spiele \u00fc";
    ASSERT_TRUE(platform::make_folders_below(root, root / L"data" / L"sub \u6f22"));
    ASSERT_TRUE(platform::write_file_flushed_below(root, root / L"data" / L"a.tmp", "record"));
    ASSERT_TRUE(platform::rename_replace_below(root, root / L"data" / L"a.tmp", root / L"data" / L"a"));
    EXPECT_EQ(read_file(root / L"data" / L"a"), "record");
    ASSERT_TRUE(platform::create_below(root, root / L"data" / L"sub \u6f22" / L"b"));
    {
        auto reopened = platform::open_for_writing_below(root, root / L"data" / L"sub \u6f22" / L"b");
        ASSERT_TRUE(reopened) << reopened.error().chain();
    }
    ASSERT_TRUE(platform::remove_empty_folder_below(root, root / L"data"));
    EXPECT_TRUE(fs::is_directory(root / L"data")) << "a folder that holds files stays";
    auto removed = platform::remove_below(root, root / L"data");
    ASSERT_TRUE(removed) << removed.error().chain();
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(fs::exists(root / L"data"));
    EXPECT_FALSE(*platform::remove_below(root, root / L"data" / L"gone"));
    EXPECT_FALSE(platform::create_below(root, dir / L"elsewhere"));
}

TEST(WindowsBelow, AFolderLinkIsReplacedAndNeverWrittenThrough) {
    TempDir dir;
    const fs::path root = dir / L"game";
    const fs::path outside = dir / L"outside";
    fs::create_directories(root);
    write_file(outside / L"file", "the player's");
    if (!CreateSymbolicLinkW((root / L"data").c_str(), outside.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        GTEST_SKIP() << "this system makes no folder links here (os error " << GetLastError() << ")";
    // Wine 8 says it made the link but lists no such entry afterwards.
    if (GetFileAttributesW((root / L"data").c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "this system cannot see the folder link it made (os error " << GetLastError() << ")";
    auto through = platform::create_below(root, root / L"data" / L"file");
    ASSERT_FALSE(through);
    EXPECT_TRUE(through.error().is(ErrorKind::ThroughLink)) << through.error().chain();
    ASSERT_TRUE(platform::make_folders_below(root, root / L"data"));
    EXPECT_FALSE(GetFileAttributesW((root / L"data").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(read_file(outside / L"file"), "the player's");
}

TEST(WindowsUnpack, NamesThatDifferByLetterCaseBeyondAsciiAreOneFileTheLaterWins) {
    auto archive = test_archive(L"letter-case.7z");
    ASSERT_TRUE(archive && fs::exists(*archive)) << "QUORVEL_TEST_ARCHIVES has no letter-case.7z";
    TempDir dir;
    auto result = unpack_quietly(*archive, dir.path());
    ASSERT_TRUE(result) << result.error().chain();
    // One file each, in the later entry's spelling and with its bytes whole.
    std::vector<std::wstring> names;
    for (const auto& item : fs::directory_iterator(dir / "data")) names.push_back(item.path().filename().native());
    EXPECT_EQ(names, std::vector<std::wstring>{L"\u00e4rger.dat"});
    const std::string later = read_file(dir / L"data" / L"\u00c4RGER.DAT");
    ASSERT_EQ(later.size(), 2000000u);
    std::string expected;
    while (expected.size() < later.size()) expected += "later entry ";
    EXPECT_EQ(later, expected.substr(0, later.size()));
    EXPECT_EQ(read_file(dir / L"\u0421\u0418\u0421\u0422\u0415\u041c\u0410" / L"\u03a3.txt"), "lower wins");
}

TEST(WindowsNames, TheLetterCaseFoldIsTheSystems) {
    // The file system compares names by RtlUpcaseUnicodeChar, one UTF-16
    // unit at a time; the launcher's table must fold every unit the same way.
    using Upcase = WCHAR(WINAPI*)(WCHAR);
    auto upcase = reinterpret_cast<Upcase>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlUpcaseUnicodeChar")));
    ASSERT_NE(upcase, nullptr);
    std::vector<std::string> differ;
    for (unsigned unit = 1; unit < 0x10000; ++unit) {
        if (unit >= 0xD800 && unit < 0xE000) continue;
        const std::wstring one(1, static_cast<wchar_t>(unit));
        const std::string text = *path_utf8(fs::path(one));
        const std::string system = *path_utf8(fs::path(std::wstring(1, upcase(static_cast<WCHAR>(unit)))));
        if (fold_case_as_windows(text) != system) differ.push_back(fmt::format("U+{:04X}", unit));
    }
    EXPECT_TRUE(differ.empty()) << differ.size() << " units fold otherwise, e.g. "
                                << fmt::format("{}", fmt::join(differ.begin(), differ.begin() + std::min<std::size_t>(differ.size(), 40), " "));
}

// --- Places on disk -----------------------------------------------------------

TEST(WindowsPlaces, ConfigFolderIsUnderRoamingAppData) {
    auto roaming = platform::known_folder(platform::KnownFolder::RoamingAppData);
    ASSERT_TRUE(roaming.has_value());
    EXPECT_EQ(config_dir(), *roaming / "quorvel" / "config");
}

TEST(WindowsPlaces, DefaultInstallFolderIsUnderTheProfile) {
    auto profile = platform::known_folder(platform::KnownFolder::Profile);
    ASSERT_TRUE(profile.has_value());
    EXPECT_EQ(default_install_dir(), *profile / "quorvel");
    EXPECT_EQ(default_config().install_dir, *profile / "quorvel");
    EXPECT_FALSE(default_config().game_exe.has_value());
}

// --- The user's proxy ---------------------------------------------------------------

// The proxy of Internet Options as the system keeps it for the user (the
// connection settings WinHTTP reads), set for the test and put back after.
// Its bypass list names 127.0.0.1, so that suites running meanwhile in the
// same prefix, whose servers are all on loopback, still reach them directly.
TEST(WindowsProxy, TheUsersProxyOfInternetOptionsIsRead) {
    const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    const wchar_t* value = L"DefaultConnectionSettings";
    HKEY connections = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &connections,
                              nullptr),
              ERROR_SUCCESS);
    std::vector<BYTE> old(4096);
    DWORD old_size = static_cast<DWORD>(old.size()), old_type = 0;
    const bool had = RegQueryValueExW(connections, value, nullptr, &old_type, old.data(), &old_size) == ERROR_SUCCESS;
    // The settings record: a version, a counter, the flags (direct, and a
    // proxy), then each string with its length before it.
    auto record = [](std::string_view server, std::string_view bypass) {
        std::vector<BYTE> bytes;
        auto number = [&](std::uint32_t n) {
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<BYTE>(n >> (8 * i)));
        };
        auto text = [&](std::string_view s) {
            number(static_cast<std::uint32_t>(s.size()));
            bytes.insert(bytes.end(), s.begin(), s.end());
        };
        number(0x46);
        number(1);
        number(0x3);  // PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY
        text(server);
        text(bypass);
        text("");  // no proxy script
        bytes.resize(bytes.size() + 32, 0);
        return bytes;
    };
    const auto set = record("http=127.0.0.1:80;https=127.0.0.2:3128", "<local>;127.0.0.1;*.127.0.0.3");
    ASSERT_EQ(RegSetValueExW(connections, value, 0, REG_BINARY, set.data(), static_cast<DWORD>(set.size())),
              ERROR_SUCCESS);
    const auto proxy = platform::user_https_proxy();
    if (had) {
        RegSetValueExW(connections, value, 0, old_type, old.data(), old_size);
    } else {
        RegDeleteValueW(connections, value);
    }
    RegCloseKey(connections);
    ASSERT_TRUE(proxy.has_value());
    EXPECT_EQ(proxy->url, "http://127.0.0.2:3128");
    EXPECT_EQ(proxy->bypass, "127.0.0.1,.127.0.0.3");
}

// --- The settings file with wide paths --------------------------------------------

TEST(WindowsSettings, PathsOutsideAnyCodePageSurviveASaveAndALoad) {
    TempDir dir;
    const fs::path file = dir / "config" / "launcher.json";
    const LauncherConfig config{fs::path(L"D:\\Spiele \u00fc\u2014\U0001F3AE\\\u043a\u0430\u0440\u0442\u0430"),
                                fs::path(L"D:\\Spiele \u00fc\u2014\U0001F3AE\\\u043a\u0430\u0440\u0442\u0430\\system\\l2.exe")};
    auto saved = save_config_to(file, config);
    ASSERT_TRUE(saved.has_value()) << saved.error().chain();
    EXPECT_EQ(load_config_from(file), config);
    // The file is UTF-8 JSON with the backslashes escaped.
    const std::string text = read_file(file);
    EXPECT_NE(text.find("\"install_dir\": \"D:\\\\Spiele \xc3\xbc\xe2\x80\x94\xf0\x9f\x8e\xae\\\\"),
              std::string::npos)
        << text;
}

TEST(WindowsSettings, AnUnwritableSettingsFolderIsAnError) {
    TempDir dir;
    write_file(dir / "config", "a file where the folder should be");
    auto saved = save_config_to(dir / "config" / "launcher.json", default_config());
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(load_config_from(dir / "config" / "launcher.json"), default_config());
}

// --- Finding the game -----------------------------------------------------------

TEST(WindowsGameLookup, FindsTheGameInAnyLetterCase) {
    TempDir dir;
    write_file(dir / L"Client \U0001F3AE" / "SYSTEM" / "L2.EXE", "MZ");
    auto found = locate_game_exe(dir.path());
    ASSERT_TRUE(found.has_value());
    // Windows names are case-insensitive: the same file, whatever the case.
    EXPECT_EQ(platform::canonical_path(*found).value(),
              platform::canonical_path(dir / L"Client \U0001F3AE" / "SYSTEM" / "L2.EXE").value());
}

TEST(WindowsGameLookup, AFolderNamedL2ExeIsNoGame) {
    TempDir dir;
    fs::create_directories(dir / "system" / "l2.exe");
    EXPECT_FALSE(locate_game_exe(dir.path()).has_value());
}

// --- Relocation -------------------------------------------------------------------

TEST(WindowsRelocation, SameFolderInAnotherSpellingIsAlreadyInPlace) {
    TempDir dir;
    const fs::path folder = dir / L"Game \u00c9";
    write_file(folder / "launcher.exe", "launcher");
    for (const fs::path& spelling : {fs::path(folder.native() + L"\\"), dir / L"GAME \u00c9",
                                     fs::path(dir.path().native() + L"/Game \u00c9")}) {
        SCOPED_TRACE(spelling.string());
        auto outcome = relocate_launcher_from(folder / "launcher.exe", spelling);
        ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
        EXPECT_EQ(*outcome, RelocateOutcome::AlreadyInPlace);
        EXPECT_EQ(read_file(folder / "launcher.exe"), "launcher");
    }
}

TEST(WindowsRelocation, MovesIntoTheInstallFolderReplacingAnOldCopy) {
    TempDir dir;
    const fs::path exe = dir / "Downloads" / L"launcher \U0001F3AE.exe";
    const fs::path install = dir / L"Spiele \u00fc" / "quorvel";
    write_file(exe, "new launcher");
    write_file(install / exe.filename(), "old launcher");
    auto outcome = relocate_launcher_from(exe, install);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
    EXPECT_EQ(*outcome, RelocateOutcome::Moved);
    EXPECT_FALSE(fs::exists(exe));
    EXPECT_EQ(read_file(install / exe.filename()), "new launcher");
}

TEST(WindowsRelocation, AnExecutableThatCannotBeMovedOrDeletedIsCopied) {
    // What a running launcher meets when the install folder is on another
    // volume: the rename is refused, the copy works, the original stays. An
    // open handle that shares reading only refuses the move and the delete
    // in the same way.
    TempDir dir;
    const fs::path exe = dir / "Downloads" / "launcher.exe";
    const fs::path install = dir / "install";
    write_file(exe, "running launcher");
    HANDLE running = CreateFileW(exe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(running, INVALID_HANDLE_VALUE);
    auto outcome = relocate_launcher_from(exe, install);
    CloseHandle(running);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().chain();
    EXPECT_EQ(*outcome, RelocateOutcome::Copied);
    EXPECT_EQ(read_file(exe), "running launcher");
    EXPECT_EQ(read_file(install / "launcher.exe"), "running launcher");
}

TEST(WindowsRelocation, AnInstallFolderOnAMissingDriveCannotBeCreated) {
    for (wchar_t drive = L'Q'; drive <= L'Y'; ++drive) {
        const std::wstring root = std::wstring(1, drive) + L":\\";
        if (GetDriveTypeW(root.c_str()) != DRIVE_NO_ROOT_DIR) continue;
        TempDir dir;
        write_file(dir / "launcher.exe", "launcher");
        const fs::path install = root + L"quorvel";
        auto outcome = relocate_launcher_from(dir / "launcher.exe", install);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().outermost(), "cannot create " + display_path(install));
        EXPECT_TRUE(fs::exists(dir / "launcher.exe"));
        return;
    }
    GTEST_SKIP() << "every drive letter from Q to Y is in use";
}

// --- Shortcuts to the moved launcher ---------------------------------------------

// What a shell link file says, read back through the shell's own object. The
// target comes from the link's item list, which is what the shell starts
// (Wine's GetPath answers from the link's code-page copy of the path, which
// loses the characters outside the code page).
struct ReadLink {
    fs::path target;
    fs::path working_folder;
    fs::path icon;
    int icon_index = -1;
};

std::optional<ReadLink> read_shell_link(const fs::path& link) {
    std::optional<ReadLink> result;
    const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    IShellLinkW* shell_link = nullptr;
    IPersistFile* file = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&shell_link))) &&
        SUCCEEDED(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
        SUCCEEDED(file->Load(link.c_str(), STGM_READ))) {
        wchar_t target[MAX_PATH] = {}, folder[MAX_PATH] = {}, icon[MAX_PATH] = {};
        int index = -1;
        PIDLIST_ABSOLUTE items = nullptr;
        if (SUCCEEDED(shell_link->GetIDList(&items)) && items != nullptr) {
            SHGetPathFromIDListW(items, target);
            CoTaskMemFree(items);
        }
        if (
            SUCCEEDED(shell_link->GetWorkingDirectory(folder, MAX_PATH)) &&
            SUCCEEDED(shell_link->GetIconLocation(icon, MAX_PATH, &index))) {
            result = ReadLink{fs::path(target), fs::path(folder), fs::path(icon), index};
        }
    }
    if (file != nullptr) file->Release();
    if (shell_link != nullptr) shell_link->Release();
    if (com) CoUninitialize();
    return result;
}

// The game folder with the launcher moved into it.
fs::path place_launcher(const fs::path& game) {
    fs::create_directories(game);
    auto self = platform::module_path();
    fs::copy_file(self.value().parent_path() / "windows_child.exe", game / "launcher.exe");
    return game / "launcher.exe";
}

TEST(WindowsShortcuts, TheShellLinkStartsTheMovedLauncherInTheGameFolder) {
    TempDir dir;
    const fs::path game = dir / L"Spiel \u00fc\U0001F3AE";
    const fs::path moved = place_launcher(game);
    const fs::path menu = dir / "menu";

    // Made once, then made again over the old one (a reinstall elsewhere).
    ASSERT_TRUE(write_shortcut(menu, {dir / "old" / "launcher.exe", dir / "old", {}}).has_value());
    auto link = write_shortcut(menu, {moved, game, {}});
    ASSERT_TRUE(link.has_value()) << link.error().chain();
    EXPECT_EQ(*link, menu / L"quorvel Launcher.lnk");

    auto read = read_shell_link(*link);
    ASSERT_TRUE(read.has_value()) << "the link does not load";
    EXPECT_EQ(read->target, moved);
    EXPECT_EQ(read->working_folder, game);
    EXPECT_EQ(read->icon, moved) << "the launcher's own icon";
    EXPECT_EQ(read->icon_index, 0);
}

// Which folders get one. (Making them there is left out: Wine links the
// desktop to the host's home folder, and a test writes nothing outside its
// own folders; update_shortcuts' loop over these folders is the same code
// the Linux suite runs.)
TEST(WindowsShortcuts, TheStartMenuAndTheDesktopGetOneEach) {
    const auto roaming = platform::known_folder(platform::KnownFolder::RoamingAppData);
    const auto programs = platform::known_folder(platform::KnownFolder::Programs);
    const auto desktop = platform::known_folder(platform::KnownFolder::Desktop);
    ASSERT_TRUE(roaming && programs && desktop);
    EXPECT_EQ(*programs, *roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs");
    EXPECT_EQ(shortcut_folders(), (std::vector<fs::path>{*programs, *desktop}));
    EXPECT_TRUE(fs::is_directory(*programs));
    EXPECT_TRUE(fs::is_directory(*desktop));
}

// --- Starting the game --------------------------------------------------------------

TEST(WindowsLaunch, StartsTheGameInItsFolderWithTheServerArgument) {
    TempDir dir;
    const fs::path system = dir / L"Spiel \u00fc\U0001F3AE" / "system";
    fs::create_directories(system);
    auto self = platform::module_path();
    ASSERT_TRUE(self.has_value());
    fs::copy_file(self->parent_path() / "windows_child.exe", system / "l2.exe");

    EXPECT_EQ(launch_game_exe(system / "l2.exe", "198.51.100.20"), std::nullopt) << "success clears the message";
    const fs::path report = system / "started.txt";
    for (int i = 0; i < 600 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(fs::exists(report)) << "the game did not start";
    std::ifstream in(report, std::ios::binary);
    std::string pid, cwd, argv0, argv1, end;
    std::getline(in, pid);
    std::getline(in, cwd);
    std::getline(in, argv0);
    std::getline(in, argv1);
    std::getline(in, end);
    EXPECT_EQ(argv1, "IP=198.51.100.20");
    EXPECT_EQ(end, "end") << "exactly one argument";
    EXPECT_EQ(platform::canonical_path(fs::path(std::u8string(cwd.begin(), cwd.end()))).value(),
              platform::canonical_path(system).value());
    if (HANDLE game = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid)))) {
        WaitForSingleObject(game, 60000);
        CloseHandle(game);
    }
}

TEST(WindowsLaunch, FailureTexts) {
    TempDir dir;
    fs::create_directories(dir / "system" / "l2.exe");
    const fs::path missing = dir / "gone" / "l2.exe";
    EXPECT_EQ(launch_game_exe(std::nullopt, "198.51.100.20"), "Game executable not found \u2014 try reinstalling.");
    EXPECT_EQ(launch_game_exe(missing, "198.51.100.20"), "game executable not found at " + display_path(missing));
    EXPECT_EQ(launch_game_exe(dir / "system" / "l2.exe", "198.51.100.20"),
              "game executable not found at " + display_path(dir / "system" / "l2.exe"));
}

TEST(WindowsLaunch, ShownPathsReplaceUnpairedSurrogates) {
    const fs::path odd(std::wstring{L'C', L':', L'\\', L'a', wchar_t(0xD800), L'b', L'\u00fc'});
    EXPECT_EQ(display_path(odd), "C:\\a\xef\xbf\xbd" "b\xc3\xbc");
}

}  // namespace

}  // namespace launcher
