# The windowed launcher: the `launcher` executable.
#
# It is the process entry (src/main.cpp) and the window shell (src/shell.cpp)
# on top of the screen (launcher_screen), the pictures (launcher_assets) and
# the core. Dear ImGui comes as Debian's static libimgui; its GLFW and OpenGL 3
# backends are not in the library and are compiled here from the copies the
# package ships with its examples.
include_guard(GLOBAL)

set(_gui_src "${CMAKE_CURRENT_LIST_DIR}/../src")

# --- The screen and the pictures, from their own files ---------------------
if(NOT TARGET launcher_assets AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/assets.cmake")
    include("${CMAKE_CURRENT_LIST_DIR}/assets.cmake")
endif()
if(NOT TARGET launcher_screen AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/screen.cmake")
    include("${CMAKE_CURRENT_LIST_DIR}/screen.cmake")
endif()

# --- Dear ImGui, GLFW, OpenGL ----------------------------------------------
# The Windows build brings its own (cmake/windows.cmake may define these
# targets before this file runs); natively they come from pkg-config.
if(NOT TARGET launcher_imgui)
    pkg_check_modules(LAUNCHER_IMGUI REQUIRED IMPORTED_TARGET imgui)
    add_library(launcher_imgui INTERFACE)
    # Static libimgui needs stb_truetype/stb_rect_pack from libstb.
    pkg_check_modules(LAUNCHER_STB REQUIRED IMPORTED_TARGET stb)
    target_link_libraries(launcher_imgui INTERFACE PkgConfig::LAUNCHER_IMGUI PkgConfig::LAUNCHER_STB)
endif()
if(NOT TARGET launcher_glfw)
    pkg_check_modules(LAUNCHER_GLFW REQUIRED IMPORTED_TARGET glfw3)
    add_library(launcher_glfw INTERFACE)
    target_link_libraries(launcher_glfw INTERFACE PkgConfig::LAUNCHER_GLFW)
    if(NOT WIN32)
        # The shell talks to the X server itself to hand window moves to the
        # window manager.
        find_package(X11 REQUIRED)
        target_link_libraries(launcher_glfw INTERFACE X11::X11)
    endif()
endif()
if(NOT TARGET launcher_opengl)
    add_library(launcher_opengl INTERFACE)
    if(WIN32)
        target_link_libraries(launcher_opengl INTERFACE opengl32)
    else()
        set(OpenGL_GL_PREFERENCE GLVND)
        find_package(OpenGL REQUIRED)
        target_link_libraries(launcher_opengl INTERFACE OpenGL::GL ${CMAKE_DL_LIBS})
    endif()
endif()

set(IMGUI_BACKEND_DIR "/usr/share/doc/libimgui-dev/examples/backends"
    CACHE PATH "folder with imgui_impl_glfw.cpp and imgui_impl_opengl3.cpp (Debian package libimgui-dev)")
find_path(IMGUI_BACKEND_HEADERS imgui_impl_glfw.h
    PATHS /usr/include/imgui/backends
    NO_CMAKE_FIND_ROOT_PATH
    DOC "folder with imgui_impl_glfw.h and imgui_impl_opengl3.h")
foreach(_backend imgui_impl_glfw.cpp imgui_impl_opengl3.cpp)
    if(NOT EXISTS "${IMGUI_BACKEND_DIR}/${_backend}")
        message(FATAL_ERROR "${_backend} not found in ${IMGUI_BACKEND_DIR}: install libimgui-dev")
    endif()
endforeach()

# The backends are someone else's code: built once, without our warnings.
add_library(launcher_imgui_backends STATIC
    "${IMGUI_BACKEND_DIR}/imgui_impl_glfw.cpp"
    "${IMGUI_BACKEND_DIR}/imgui_impl_opengl3.cpp")
target_include_directories(launcher_imgui_backends SYSTEM PUBLIC "${IMGUI_BACKEND_HEADERS}")
target_compile_options(launcher_imgui_backends PRIVATE -w)
target_link_libraries(launcher_imgui_backends PUBLIC launcher_imgui launcher_glfw launcher_opengl)

# --- The shell: window, renderer, message box ----------------------------
add_library(launcher_shell STATIC "${_gui_src}/shell.cpp")
if(NOT WIN32)
    target_sources(launcher_shell PRIVATE "${_gui_src}/message_box_posix.cpp")
endif()
target_link_libraries(launcher_shell PUBLIC launcher_core launcher_imgui_backends)
if(TARGET launcher_assets)
    target_link_libraries(launcher_shell PUBLIC launcher_assets)
endif()

# --- The executable ---------------------------------------------------------
add_executable(launcher "${_gui_src}/main.cpp")
target_link_libraries(launcher PRIVATE launcher_shell)
if(TARGET launcher_screen)
    target_link_libraries(launcher PRIVATE launcher_screen)
endif()
if(WIN32)
    target_link_options(launcher PRIVATE -mwindows)
    target_sources(launcher PRIVATE "${CMAKE_CURRENT_LIST_DIR}/../assets/launcher.rc")
endif()
