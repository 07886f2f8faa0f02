/*
 * Turns an exclusive file lock into one of three results: Held with the open handle,
 * AlreadyRunning when another holder has the lock, or Unguarded when the lock cannot be tried. Any
 * failure to make the folder, open the file or lock it goes through unguarded, which logs a
 * warning, so callers see no error.
 */
#include "settings/instance.h"

#include "base/log.h"
#include "base/paths.h"
#include "settings/locations.h"

namespace launcher {

namespace {

InstanceLock unguarded(const std::filesystem::path& lock_file, const Error& error) {
    logging::instance().warn("could not use single-instance lock at {}: {:#}; continuing unguarded",
                             display_path(lock_file), error);
    return {InstanceLock::Kind::Unguarded, {}};
}

}  // namespace

InstanceLock acquire_instance_lock_at(const std::filesystem::path& lock_file) {
    std::error_code ec;
    if (lock_file.has_parent_path()) {
        std::filesystem::create_directories(lock_file.parent_path(), ec);
        if (ec) return unguarded(lock_file, fs_error(ec));
    }
    auto handle = platform::open_for_lock(lock_file);
    if (!handle) return unguarded(lock_file, handle.error());

    auto attempt = platform::try_lock_exclusive(*handle);
    if (!attempt) return unguarded(lock_file, attempt.error());  // the handle closes here
    // Returning closes our own handle, as only Held carries one.
    if (*attempt == platform::LockAttempt::HeldElsewhere) return {InstanceLock::Kind::AlreadyRunning, {}};
    return {InstanceLock::Kind::Held, std::move(*handle)};
}

InstanceLock acquire_instance_lock() { return acquire_instance_lock_at(config_dir() / "launcher.lock"); }

}  // namespace launcher
