/*
 * Builds the launcher's fixed paths from the user's known folders, using the current directory
 * where they do not resolve.
 */
#include "settings/locations.h"

#include "base/platform.h"

namespace launcher {

namespace {

constexpr std::string_view PRODUCT_FOLDER = "quorvel";
constexpr std::string_view LOG_FILE_NAME = "launcher.log";

}  // namespace

fs::path config_dir() {
    auto roaming = platform::known_folder(platform::KnownFolder::RoamingAppData);
    auto local = platform::known_folder(platform::KnownFolder::LocalAppData);
    // The local folder only decides the fallback: without it the result is "." even when the
    // roaming one resolves.
    if (!roaming || !local) return ".";
    return *roaming / PRODUCT_FOLDER / "config";
}

fs::path log_file() { return config_dir() / LOG_FILE_NAME; }

fs::path default_install_dir() {
    auto profile = platform::known_folder(platform::KnownFolder::Profile);
    return (profile ? *profile : fs::path(".")) / PRODUCT_FOLDER;
}

}  // namespace launcher
