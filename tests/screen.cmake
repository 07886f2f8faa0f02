# Tests of the launcher screen: real Dear ImGui frames without a window or a
# GPU (tests/headless_gui.h). Included by tests/CMakeLists.txt.

set(_screen_tests "${CMAKE_CURRENT_LIST_DIR}")
launcher_test(theme_test "${_screen_tests}/theme_test.cpp")
launcher_test(screen_controls_test "${_screen_tests}/screen_controls_test.cpp")
set(_screen_suites theme_test screen_controls_test)
# The state's suite runs real install jobs and stand-in programs through POSIX.
if(NOT WIN32)
    launcher_test(app_test "${_screen_tests}/app_test.cpp")
    list(APPEND _screen_suites app_test)
endif()
foreach(_test IN LISTS _screen_suites)
    target_link_libraries(${_test} PRIVATE launcher_screen)
endforeach()
