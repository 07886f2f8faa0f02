# Windows-only settings of the cross build (included by the top CMakeLists.txt
# when WIN32, before the layers; launcher_windows_targets() at the end hands
# the targets their resources; the GUI's libraries are found by
# cmake/toolkit.cmake). The libraries come from the prefix scripts/build-windows fills;
# cmake/mingw-w64.cmake points every find_* call there.
include_guard(GLOBAL)

enable_language(RC)

if(NOT WINDOWS_PREFIX)
    find_path(_windows_prefix_include archive.h REQUIRED)
    get_filename_component(WINDOWS_PREFIX "${_windows_prefix_include}" DIRECTORY)
endif()

# Every library in the prefix is static; their headers need to be told so or
# they declare their functions as DLL imports.
add_compile_definitions(LIBARCHIVE_STATIC LZMA_API_STATIC CURL_STATICLIB)

# One self-contained executable: libgcc, libstdc++ and winpthread go inside
# it, so nothing but the system's DLLs is needed beside it.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static")
# Release executables without their symbol tables (a third of launcher.exe).
string(APPEND CMAKE_EXE_LINKER_FLAGS_RELEASE " -s")

# The resources carry the project version: the templates in assets/ are
# configured into the build folder (the version record wants four numbers).
set(_assets "${CMAKE_CURRENT_LIST_DIR}/../assets")
set(_resources "${CMAKE_BINARY_DIR}/generated/resources")
set(_tweak "${PROJECT_VERSION_TWEAK}")
if(_tweak STREQUAL "")
    set(_tweak 0)
endif()
set(LAUNCHER_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${_tweak}")
set(LAUNCHER_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${_tweak}")
set(LAUNCHER_ICON_FILE "${_assets}/launcher.ico")
set(LAUNCHER_MANIFEST_FILE "${_resources}/launcher.manifest")
configure_file("${_assets}/launcher.manifest.in" "${LAUNCHER_MANIFEST_FILE}" @ONLY)

# The manifest: per-monitor DPI awareness, long paths, no elevation.
set(LAUNCHER_MANIFEST_RC "${_resources}/launcher-manifest.rc")
configure_file("${_assets}/launcher-manifest.rc.in" "${LAUNCHER_MANIFEST_RC}" @ONLY)
set_property(SOURCE "${LAUNCHER_MANIFEST_RC}" APPEND PROPERTY OBJECT_DEPENDS "${LAUNCHER_MANIFEST_FILE}")

# launcher.exe's icon and version record.
set(LAUNCHER_RC "${_resources}/launcher.rc")
configure_file("${_assets}/launcher.rc.in" "${LAUNCHER_RC}" @ONLY)
set_property(SOURCE "${LAUNCHER_RC}" APPEND PROPERTY OBJECT_DEPENDS "${LAUNCHER_ICON_FILE}")

# launcher_windows_targets(): called by the top CMakeLists.txt once every
# target exists. launcher.exe (the top CMakeLists.txt) gets the manifest and its
# icon and version record, and windows_all names what scripts/build-windows
# builds (the two executables and the suites that run under Wine).
function(launcher_windows_targets)
    target_sources(launcher-cli PRIVATE "${LAUNCHER_MANIFEST_RC}")
    add_custom_target(windows_all ALL)
    add_dependencies(windows_all launcher-cli)
    if(TARGET launcher)
        target_sources(launcher PRIVATE "${LAUNCHER_MANIFEST_RC}" "${LAUNCHER_RC}")
        set_target_properties(launcher PROPERTIES WIN32_EXECUTABLE ON)
        add_dependencies(windows_all launcher)
    endif()
    if(TARGET windows_tests)
        add_dependencies(windows_all windows_tests)
    endif()
endfunction()

# --- Tests ----------------------------------------------------------------------
# CTest starts the test executables with Wine (tests/windows/CMakeLists.txt
# registers them and gives them their Wine prefix).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(WINE_PROGRAM wine NO_CMAKE_FIND_ROOT_PATH)
    if(WINE_PROGRAM)
        set(CMAKE_CROSSCOMPILING_EMULATOR "${WINE_PROGRAM}")
    endif()
endif()
