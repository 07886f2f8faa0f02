// The information box: a caption, a text and an "OK" button, for what the
// player must read even when the launcher's own window cannot open (a second
// copy already running). GUI thread only; returns when the box is closed.
//
// Windows shows the system's message box (message_box_win32.cpp). On Linux
// the box is a small window of the launcher's own (message_box_posix.cpp) and
// the text also goes to standard error, so it is seen without a display.
#pragma once

#include <string_view>

namespace launcher {

void show_info_box(std::string_view caption, std::string_view text);

}  // namespace launcher
