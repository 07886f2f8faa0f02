# Tests of the windowed launcher against a real X server (Xvfb) driven by
# xdotool: the shell on its own, and the whole launcher installing and
# starting a game from a loopback nginx.

find_program(XVFB Xvfb)
find_program(XDOTOOL xdotool)
if(NOT XVFB OR NOT XDOTOOL)
    message(WARNING "Xvfb or xdotool missing (packages xvfb, xdotool): window tests are not built")
    return()
endif()
set(E2E_XVFB bash "${CMAKE_CURRENT_SOURCE_DIR}/e2e_xvfb.sh")

# One X server for the whole suite; the cases run one after another in it.
add_executable(e2e_shell_test e2e_shell_test.cpp)
target_link_libraries(e2e_shell_test PRIVATE launcher_shell GTest::gtest GTest::gtest_main)
add_test(NAME e2e_shell_test
    COMMAND ${E2E_XVFB} "$<TARGET_FILE:e2e_shell_test>")
set_tests_properties(e2e_shell_test PROPERTIES TIMEOUT 300)
