# The toolkit under the window and the screen: Dear ImGui (launcher_imgui),
# GLFW (launcher_glfw), OpenGL (launcher_opengl) and ImGui's stock GLFW and
# OpenGL 3 backends (launcher_imgui_backends), which are not in the library
# and are compiled here from the copies shipped beside it.
#
# Natively everything comes from Debian's packages (libimgui-dev, libglfw3-dev,
# libstb-dev, the X11 and GL development files). The Windows build finds the
# same in the prefix scripts/build-windows fills (WINDOWS_PREFIX, set by
# cmake/windows.cmake, which the top CMakeLists.txt includes first).
include_guard(GLOBAL)

add_library(launcher_imgui INTERFACE)
add_library(launcher_glfw INTERFACE)
add_library(launcher_opengl INTERFACE)

if(WIN32)
    find_library(WINDOWS_IMGUI_LIBRARY imgui REQUIRED)
    find_path(WINDOWS_IMGUI_INCLUDE_DIR imgui.h PATH_SUFFIXES imgui REQUIRED)
    target_include_directories(launcher_imgui SYSTEM INTERFACE "${WINDOWS_IMGUI_INCLUDE_DIR}")
    target_link_libraries(launcher_imgui INTERFACE "${WINDOWS_IMGUI_LIBRARY}")

    find_package(glfw3 3.3 REQUIRED CONFIG)
    target_link_libraries(launcher_glfw INTERFACE glfw gdi32)

    target_link_libraries(launcher_opengl INTERFACE opengl32)

    # The backend sources the build script puts beside the library.
    set(IMGUI_BACKEND_DIR "${WINDOWS_PREFIX}/share/imgui/backends"
        CACHE PATH "folder with imgui_impl_glfw.cpp and imgui_impl_opengl3.cpp")
    set(IMGUI_BACKEND_HEADERS "${WINDOWS_IMGUI_INCLUDE_DIR}/backends"
        CACHE PATH "folder with imgui_impl_glfw.h and imgui_impl_opengl3.h")
else()
    # Debian's static libimgui needs stb_truetype and stb_rect_pack from libstb.
    pkg_check_modules(LAUNCHER_IMGUI REQUIRED IMPORTED_TARGET imgui)
    pkg_check_modules(LAUNCHER_STB REQUIRED IMPORTED_TARGET stb)
    target_link_libraries(launcher_imgui INTERFACE PkgConfig::LAUNCHER_IMGUI PkgConfig::LAUNCHER_STB)

    # The shell talks to the X server itself to hand window moves to the
    # window manager.
    pkg_check_modules(LAUNCHER_GLFW REQUIRED IMPORTED_TARGET glfw3)
    find_package(X11 REQUIRED)
    target_link_libraries(launcher_glfw INTERFACE PkgConfig::LAUNCHER_GLFW X11::X11)

    # The release links the legacy libGL.so.1, which every desktop has (and
    # libgl1 alone gives a bare Debian); libOpenGL.so.0 comes with fewer.
    if(LAUNCHER_LINUX_RELEASE)
        set(OpenGL_GL_PREFERENCE LEGACY)
    else()
        set(OpenGL_GL_PREFERENCE GLVND)
    endif()
    find_package(OpenGL REQUIRED)
    target_link_libraries(launcher_opengl INTERFACE OpenGL::GL ${CMAKE_DL_LIBS})

    set(IMGUI_BACKEND_DIR "/usr/share/doc/libimgui-dev/examples/backends"
        CACHE PATH "folder with imgui_impl_glfw.cpp and imgui_impl_opengl3.cpp (Debian package libimgui-dev)")
    find_path(IMGUI_BACKEND_HEADERS imgui_impl_glfw.h
        PATHS /usr/include/imgui/backends
        NO_CMAKE_FIND_ROOT_PATH
        DOC "folder with imgui_impl_glfw.h and imgui_impl_opengl3.h")
endif()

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
