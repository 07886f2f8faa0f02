#include "install/folder_lock.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#ifdef _WIN32
#include <process.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/log.h"
#include "base/paths.h"
#include "install/own_files.h"
#include "job/install_files.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// A lock taken on a file that its holder removed as it let go is a lock on
// nothing: another job may already hold a new file of that name. A few
// tries open the name anew.
constexpr int LOCK_TRIES = 4;

std::uint64_t this_process() {
#ifdef _WIN32
    return static_cast<std::uint64_t>(_getpid());
#else
    return static_cast<std::uint64_t>(::getpid());
#endif
}

// Whether the locked handle is still the file at `path`.
bool still_named(const platform::FileHandle& handle, const fs::path& path) {
#ifdef _WIN32
    // A removed file that is still open cannot be opened again on Windows,
    // so a handle opened by name is the named file.
    (void)handle;
    (void)path;
    return true;
#else
    struct stat held {};
    struct stat named {};
    if (::fstat(handle.native(), &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
#endif
}

// The process id the holder wrote, when the file says one.
std::string holder_of(const fs::path& path) {
    auto file = platform::open_for_reading(path);
    if (!file) return {};
    std::array<std::uint8_t, 32> bytes{};
    auto got = platform::read_at(*file, 0, bytes);
    if (!got) return {};
    const char* begin = reinterpret_cast<const char*>(bytes.data());
    std::uint64_t pid = 0;
    const auto [end, ec] = std::from_chars(begin, begin + *got, pid);
    if (ec != std::errc{} || end == begin) return {};
    return fmt::format(" (process {})", pid);
}

}  // namespace

FolderLock::~FolderLock() {
    if (!handle_.is_open()) return;
    // Removed while still held, so that no job that opens the name after
    // this finds it locked by nobody.
    std::error_code ec;
    fs::remove(file_, ec);
    handle_.close();
}

Result<FolderLock> lock_install_folder(const fs::path& install_dir) {
    std::error_code ec;
    fs::create_directories(install_dir, ec);
    if (ec) return with_context(fs_error(ec), fmt::format("cannot create {}", display_path(install_dir)));
    const fs::path file = install_lock_path(install_dir);
    auto cannot = [&](Error error) {
        return with_context(std::move(error), fmt::format("cannot lock {}", display_path(install_dir)));
    };
    TRY(refuse_unplain_file(file, "the lock of the job at work"));
    for (int attempt = 0; attempt < LOCK_TRIES; ++attempt) {
        // A link in its place goes as a link: the process id is never
        // written through it into a file elsewhere.
        if (fs::is_symlink(fs::symlink_status(file, ec))) {
            if (auto removed = platform::remove_below(install_dir, file); !removed) return cannot(std::move(removed).error());
        }
        auto handle = platform::open_for_lock(file);
        if (!handle) return cannot(std::move(handle).error());
        auto locked = platform::try_lock_exclusive(*handle);
        if (!locked) return cannot(std::move(locked).error());
        if (*locked == platform::LockAttempt::HeldElsewhere) {
            return fail(fmt::format("another launcher job holds {}{}; try again once it has finished",
                                    display_path(install_dir), holder_of(file)));
        }
        if (!still_named(*handle, file)) continue;
        // Padded, so that what an earlier holder wrote is overwritten whole.
        const std::string pid = fmt::format("{:<20}\n", this_process());
        if (auto written = platform::write_at(*handle, 0, std::span(reinterpret_cast<const std::uint8_t*>(pid.data()), pid.size()));
            !written) {
            logging::install_log().warn("cannot write {}: {:#}", display_path(file), written.error());
        }
        return FolderLock(file, std::move(*handle));
    }
    return cannot(Error("its lock file keeps changing"));
}

}  // namespace launcher
