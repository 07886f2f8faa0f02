// The message boxes: a caption, a text and an "OK" button, for what the
// player must read even when the launcher's own window cannot open: a second
// copy already running (information), a window that could not be made
// (error). GUI thread only; each returns when the box is closed.
//
// Windows shows the system's message box (message_box_win32.cpp). On Linux
// the box is a small window of the launcher's own (message_box_posix.cpp);
// that needs OpenGL 3 too, so where it cannot open the desktop's own dialog
// program shows the text (zenity, kdialog or xmessage), and where there is
// none, standard error. The information text always goes to standard error as
// well, so that it is seen without a display.
#pragma once

#include <string_view>

namespace launcher {

void show_info_box(std::string_view caption, std::string_view text);
void show_error_box(std::string_view caption, std::string_view text);

}  // namespace launcher
