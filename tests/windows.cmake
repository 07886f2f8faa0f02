# The Windows build's own suites (included from tests/CMakeLists.txt when
# WIN32). They run under Wine: scripts/test-windows runs every *_test.exe in
# the build's bin folder in a fresh Wine prefix; CTest can run them too, with
# Wine as the cross-compiling emulator (cmake/windows.cmake).

# The stand-in game that platform_win32_test starts: it records its command
# line and working folder.
add_executable(windows_child windows_child.cpp)
target_link_libraries(windows_child PRIVATE shell32)

# Its own main: the executable is also the second process of the lock test.
add_executable(platform_win32_test platform_win32_test.cpp)
target_link_libraries(platform_win32_test PRIVATE launcher_core GTest::gtest shell32)
add_dependencies(platform_win32_test windows_child)
add_test(NAME platform_win32_test COMMAND platform_win32_test)
