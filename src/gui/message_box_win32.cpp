// The message boxes on Windows: the system's own MessageBoxW.
#include "gui/message_box.h"

#include <windows.h>

#include "base/platform.h"

namespace launcher {

void show_info_box(std::string_view caption, std::string_view text) {
    MessageBoxW(nullptr, platform::to_wide(text).c_str(), platform::to_wide(caption).c_str(),
                MB_OK | MB_ICONINFORMATION);
}

void show_error_box(std::string_view caption, std::string_view text) {
    MessageBoxW(nullptr, platform::to_wide(text).c_str(), platform::to_wide(caption).c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace launcher
