# The installer's part of the core: progress channel, download (libcurl),
# unpack (libarchive), the install job; and launcher-cli's installer commands.

pkg_check_modules(INSTALLER_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(INSTALLER_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)

target_sources(launcher_core PRIVATE
    src/progress.cpp
    src/output_file.cpp
    src/download.cpp
    src/unpack.cpp
    src/install.cpp
)
target_link_libraries(launcher_core PUBLIC PkgConfig::INSTALLER_CURL PkgConfig::INSTALLER_ARCHIVE)

# launcher-cli is defined after this file is included; attach the commands
# once the whole directory has been read.
set(INSTALLER_CLI_SOURCE "${PROJECT_SOURCE_DIR}/src/cli_install.cpp")
cmake_language(DEFER CALL target_sources launcher-cli PRIVATE "${INSTALLER_CLI_SOURCE}")
