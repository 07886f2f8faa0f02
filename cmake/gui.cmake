# The windowed launcher: the `launcher` executable.
#
# It is the process entry (src/main.cpp) and the window shell (src/shell.cpp)
# on top of the screen (launcher_screen, cmake/screen.cmake), the pictures
# (launcher_assets, cmake/assets.cmake), the toolkit (cmake/toolkit.cmake)
# and the core.
include_guard(GLOBAL)

set(_gui_src "${CMAKE_CURRENT_LIST_DIR}/../src")

# --- The shell: window, renderer, message box ----------------------------
add_library(launcher_shell STATIC "${_gui_src}/shell.cpp")
if(NOT WIN32)
    target_sources(launcher_shell PRIVATE "${_gui_src}/message_box_posix.cpp")
endif()
target_link_libraries(launcher_shell PUBLIC launcher_core launcher_imgui_backends launcher_assets)

# --- The executable ---------------------------------------------------------
add_executable(launcher "${_gui_src}/main.cpp")
target_link_libraries(launcher PRIVATE launcher_shell launcher_screen)
if(WIN32)
    # Its icon and version record come with cmake/windows.cmake.
    target_link_options(launcher PRIVATE -mwindows)
endif()
