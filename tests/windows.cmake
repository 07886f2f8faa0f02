# The Windows build's own suites (included from tests/CMakeLists.txt when
# WIN32). They run under Wine: scripts/test-windows runs every suite named in
# ${CMAKE_BINARY_DIR}/windows-tests.txt in a fresh Wine prefix. CTest can run
# them too, with Wine as the cross-compiling emulator (cmake/windows.cmake).

# The stand-in game that platform_win32_test starts: it records its command
# line and working folder.
add_executable(windows_child windows_child.cpp)
target_link_libraries(windows_child PRIVATE shell32)

# Its own main: the executable is also the second process of the lock test.
add_executable(platform_win32_test platform_win32_test.cpp)
target_link_libraries(platform_win32_test PRIVATE launcher_core GTest::gtest shell32)
add_dependencies(platform_win32_test windows_child)
add_test(NAME platform_win32_test COMMAND platform_win32_test)

# The core modules on the Windows platform layer (the Linux suites of config,
# relocate and launch drive the POSIX side). It starts windows_child too.
launcher_test(windows_core_test windows_core_test.cpp)
add_dependencies(windows_core_test windows_child)

# The suites that run under Wine: ours and the other modules' suites that
# need no POSIX facility. (Suites that fork, set POSIX environment variables
# or use mkdtemp stay Linux-only.)
set(_windows_suites platform_win32_test windows_core_test)
foreach(_suite transfer_rate_test progress_test entry_name_test assets_test theme_test screen_controls_test)
    if(TARGET ${_suite})
        list(APPEND _windows_suites ${_suite})
    endif()
endforeach()
add_custom_target(windows_tests DEPENDS ${_windows_suites} windows_child)
set(_suite_files)
foreach(_suite ${_windows_suites})
    list(APPEND _suite_files "$<TARGET_FILE_NAME:${_suite}>")
endforeach()
list(JOIN _suite_files "\n" _suite_lines)
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/windows-tests.txt" CONTENT "${_suite_lines}\n")
