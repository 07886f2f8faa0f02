# launcher_screen: the launcher's screen (src/app.cpp) and look (src/theme.cpp).
#
# A static library on top of the core, the pictures and Dear ImGui; it has no
# window or GPU dependency of its own, so the tests run its frames headless.
# Included by cmake/gui.cmake (which links it into `launcher`) and by
# tests/screen.cmake.
include_guard(GLOBAL)

if(NOT TARGET launcher_assets)
    include("${CMAKE_CURRENT_LIST_DIR}/assets.cmake")
endif()

# Dear ImGui as Debian's static libimgui, which needs stb_truetype and
# stb_rect_pack from libstb. The Windows build defines the target itself.
if(NOT TARGET launcher_imgui)
    pkg_check_modules(LAUNCHER_IMGUI REQUIRED IMPORTED_TARGET imgui)
    pkg_check_modules(LAUNCHER_STB REQUIRED IMPORTED_TARGET stb)
    add_library(launcher_imgui INTERFACE)
    target_link_libraries(launcher_imgui INTERFACE PkgConfig::LAUNCHER_IMGUI PkgConfig::LAUNCHER_STB)
endif()

set(_screen_src "${CMAKE_CURRENT_LIST_DIR}/../src")
add_library(launcher_screen STATIC
    "${_screen_src}/app.cpp"
    "${_screen_src}/frame.cpp"
    "${_screen_src}/theme.cpp")
target_include_directories(launcher_screen PUBLIC "${_screen_src}")
target_link_libraries(launcher_screen PUBLIC launcher_core launcher_assets launcher_imgui)
