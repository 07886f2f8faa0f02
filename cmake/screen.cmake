# launcher_screen: the launcher's screen (src/app.cpp), its window frame
# (src/frame.cpp) and its widgets (src/theme.cpp).
#
# A static library on top of the core, the pictures (cmake/assets.cmake) and
# Dear ImGui (cmake/toolkit.cmake); it has no window or GPU dependency of its
# own, so the tests run its frames headless. cmake/gui.cmake links it into
# `launcher`; tests/screen.cmake tests it.
include_guard(GLOBAL)

set(_screen_src "${CMAKE_CURRENT_LIST_DIR}/../src")
add_library(launcher_screen STATIC
    "${_screen_src}/app.cpp"
    "${_screen_src}/frame.cpp"
    "${_screen_src}/theme.cpp")
target_include_directories(launcher_screen PUBLIC "${_screen_src}")
target_link_libraries(launcher_screen PUBLIC launcher_core launcher_assets launcher_imgui)
