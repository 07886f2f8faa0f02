# The installer's part of the core: progress channel, download (libcurl),
# unpack (libarchive), the install job.

pkg_check_modules(INSTALLER_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(INSTALLER_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)

target_sources(launcher_core PRIVATE
    src/progress.cpp
    src/output_file.cpp
    src/download.cpp
    src/entry_name.cpp
    src/disk_space.cpp
    src/unpack.cpp
    src/install.cpp
)
target_link_libraries(launcher_core PUBLIC PkgConfig::INSTALLER_CURL PkgConfig::INSTALLER_ARCHIVE)
