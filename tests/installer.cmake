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

# The 7z reader's fuzz driver, sanitized, and a brief run of it over seed
# archives made by 7zz (scripts/fuzz runs it longer).
if(NOT WIN32)
    add_executable(sevenz_fuzz sevenz_fuzz.cpp
        ${PROJECT_SOURCE_DIR}/src/sevenz_format.cpp
        ${PROJECT_SOURCE_DIR}/src/sevenz_decode.cpp
        ${PROJECT_SOURCE_DIR}/src/sevenz_archive.cpp
        ${PROJECT_SOURCE_DIR}/src/lzma2_scan.cpp
        ${PROJECT_SOURCE_DIR}/src/platform_posix.cpp
        ${PROJECT_SOURCE_DIR}/src/platform_common.cpp
        ${PROJECT_SOURCE_DIR}/src/log.cpp
        ${SEVENZIP_DECODER_SOURCES})
    target_include_directories(sevenz_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/src "${CMAKE_BINARY_DIR}/generated")
    target_include_directories(sevenz_fuzz SYSTEM PRIVATE "${SEVENZIP_SOURCE_DIR}")
    target_compile_definitions(sevenz_fuzz PRIVATE SPDLOG_FMT_EXTERNAL)
    # 7-Zip's decoders load and store words unaligned on purpose (x86 allows it).
    target_compile_options(sevenz_fuzz PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=undefined
        -fno-sanitize=alignment)
    target_link_options(sevenz_fuzz PRIVATE -fsanitize=address,undefined)
    target_link_libraries(sevenz_fuzz PRIVATE ZLIB::ZLIB fmt::fmt spdlog::spdlog)
    add_test(NAME sevenz_fuzz_brief COMMAND bash "${CMAKE_CURRENT_SOURCE_DIR}/sevenz_fuzz.sh" $<TARGET_FILE:sevenz_fuzz> 5000)
    set_tests_properties(sevenz_fuzz_brief PROPERTIES TIMEOUT 600)
endif()
