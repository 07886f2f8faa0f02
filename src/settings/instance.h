// The single-instance guard: an exclusive, non-waiting lock on
// config_dir()/launcher.lock, held by an open handle for the life of the window.
// Only the main thread calls this, once, right after logging is set up.
#pragma once

#include <filesystem>

#include "base/platform.h"

namespace launcher {

inline constexpr std::string_view ALREADY_RUNNING_TEXT =
    "The launcher is already running \u2014 check your taskbar.";

struct InstanceLock {
    enum class Kind { Held, AlreadyRunning, Unguarded };
    Kind kind;
    platform::FileHandle handle;  // open only when Held; closing it releases the lock
};

InstanceLock acquire_instance_lock_at(const std::filesystem::path& lock_file);
InstanceLock acquire_instance_lock();

}  // namespace launcher
