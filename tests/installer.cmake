# The installer's suites. They need the real peers: 7zz, nginx, openssl and
# python3 (the scripted HTTPS server).
launcher_test(progress_test progress_test.cpp)
launcher_test(entry_name_test entry_name_test.cpp)

# The rest drive their peers through POSIX processes and folders.
if(NOT WIN32)
    find_program(INSTALLER_PYTHON python3 REQUIRED)
    find_program(INSTALLER_7ZZ 7zz REQUIRED)
    find_program(INSTALLER_NGINX nginx PATHS /usr/sbin REQUIRED)
    find_program(INSTALLER_OPENSSL openssl REQUIRED)

    add_library(installer_test_support STATIC installer_support.cpp)
    target_link_libraries(installer_test_support PUBLIC launcher_core GTest::gtest)
    target_compile_definitions(installer_test_support PUBLIC
        INSTALLER_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/fixtures_installer"
        INSTALLER_PYTHON="${INSTALLER_PYTHON}"
        INSTALLER_7ZZ="${INSTALLER_7ZZ}"
        INSTALLER_NGINX="${INSTALLER_NGINX}"
        INSTALLER_OPENSSL="${INSTALLER_OPENSSL}")

    launcher_test(unpack_test unpack_test.cpp)
    target_link_libraries(unpack_test PRIVATE installer_test_support)
    launcher_test(disk_space_test disk_space_test.cpp)
    target_link_libraries(disk_space_test PRIVATE installer_test_support)
    launcher_test(download_test download_test.cpp)
    target_link_libraries(download_test PRIVATE installer_test_support)
    launcher_test(install_test install_test.cpp ${PROJECT_SOURCE_DIR}/src/cli_install.cpp
    ${PROJECT_SOURCE_DIR}/src/cli_progress.cpp)
    target_link_libraries(install_test PRIVATE installer_test_support)
    target_compile_definitions(install_test PRIVATE LAUNCHER_CLI="$<TARGET_FILE:launcher-cli>")
    add_dependencies(install_test launcher-cli)
endif()
