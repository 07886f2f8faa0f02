# Tests of the windowed launcher against a real X server (Xvfb) driven by
# xdotool: the shell on its own, and the whole launcher installing and
# starting a game from a loopback nginx.

# Exit statuses without a display (no X server here on purpose).
add_test(NAME e2e_no_display COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/e2e_no_display.sh" "$<TARGET_FILE:launcher>")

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

# The real launcher, built once more (in the build folder, kept between runs)
# with a loopback CLIENT_ARCHIVE_URL and a test root, installing from nginx
# and starting a stand-in game.
find_program(E2E_7ZZ 7zz)
find_program(E2E_NGINX nginx PATHS /usr/sbin)
find_program(E2E_OPENSSL openssl)
find_program(E2E_IMPORT import)
find_program(E2E_CURL curl)
if(E2E_7ZZ AND E2E_NGINX AND E2E_OPENSSL AND E2E_IMPORT AND E2E_CURL)
    add_test(NAME e2e_install_play
        COMMAND ${E2E_XVFB} bash "${CMAKE_CURRENT_SOURCE_DIR}/e2e_install_play.sh"
                "${PROJECT_SOURCE_DIR}" "${CMAKE_BINARY_DIR}" "${CMAKE_BUILD_TYPE}")
    set_tests_properties(e2e_install_play PROPERTIES TIMEOUT 900)
else()
    message(WARNING "7zz, nginx, openssl, curl or ImageMagick missing: e2e_install_play is not run")
endif()
