// What each platform's file gives platform_common.cpp for the calls below a
// root (platform.h): the walk that never follows a link, for a root that is
// set. The root-less form (a path the user named) is the same everywhere and
// lives in platform_common.cpp. Internal to the base layer.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace launcher::platform::below {

Result<> make_folders(const std::filesystem::path& root, const std::filesystem::path& path);
Result<bool> remove(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace launcher::platform::below
