// The launcher's fixed places on disk: the settings folder, the windowed
// launcher's log file in it, and the default install folder.
//
// Both look at the user's known folders anew on every call; any thread may
// call them.
#pragma once

#include <filesystem>

namespace launcher {

namespace fs = std::filesystem;

// %APPDATA%\quorvel\config, or "." when a known folder cannot be resolved.
fs::path config_dir();
// config_dir()/launcher.log, beside launcher.json and launcher.lock.
fs::path log_file();
// %USERPROFILE%\quorvel, or ./quorvel.
fs::path default_install_dir();

}  // namespace launcher
