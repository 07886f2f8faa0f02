# The installer's part of the core: progress channel, download (libcurl),
# unpack (our own 7z reader on 7-Zip's C decoders, libarchive for the other
# coders), the install job.

pkg_check_modules(INSTALLER_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(INSTALLER_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)

# zlib: CRC32 and crc32_combine for the unpack. The Windows build links the
# static library of Debian's libz-mingw-w64-dev.
if(WIN32)
    find_library(INSTALLER_ZLIB NAMES libz.a z REQUIRED)
    find_path(INSTALLER_ZLIB_INCLUDE zlib.h REQUIRED)
else()
    find_package(ZLIB REQUIRED)
endif()

# 7-Zip's public-domain C decoders, compiled from the C folder of Debian's
# 7zip source package (scripts/setup unpacks it under .sources/).
file(GLOB _sevenzip_default "${PROJECT_SOURCE_DIR}/.sources/7zip/*/C")
list(SORT _sevenzip_default)
list(POP_BACK _sevenzip_default _sevenzip_default_dir)
set(SEVENZIP_SOURCE_DIR "${_sevenzip_default_dir}" CACHE PATH
    "The C folder of Debian's 7zip source package (LzmaDec.c, Lzma2Dec.c, ...)")
if(NOT EXISTS "${SEVENZIP_SOURCE_DIR}/Lzma2Dec.c")
    message(FATAL_ERROR "SEVENZIP_SOURCE_DIR (${SEVENZIP_SOURCE_DIR}) holds no 7-Zip C sources; run scripts/setup")
endif()
set(SEVENZIP_DECODER_SOURCES
    "${SEVENZIP_SOURCE_DIR}/LzmaDec.c"
    "${SEVENZIP_SOURCE_DIR}/Lzma2Dec.c"
    "${SEVENZIP_SOURCE_DIR}/Bra86.c"
    "${SEVENZIP_SOURCE_DIR}/Bcj2.c"
    "${SEVENZIP_SOURCE_DIR}/Delta.c"
    "${SEVENZIP_SOURCE_DIR}/Ppmd7.c"
    "${SEVENZIP_SOURCE_DIR}/Ppmd7Dec.c"
)
add_library(sevenzip_decoders STATIC ${SEVENZIP_DECODER_SOURCES})
target_include_directories(sevenzip_decoders SYSTEM PUBLIC "${SEVENZIP_SOURCE_DIR}")
target_compile_options(sevenzip_decoders PRIVATE -O2 -w)

target_sources(launcher_core PRIVATE
    src/progress.cpp
    src/output_file.cpp
    src/download.cpp
    src/entry_name.cpp
    src/disk_space.cpp
    src/sevenz_format.cpp
    src/sevenz_decode.cpp
    src/sevenz_archive.cpp
    src/lzma2_scan.cpp
    src/parallel_unpack.cpp
    src/unpack_libarchive.cpp
    src/unpack.cpp
    src/install.cpp
)
target_link_libraries(launcher_core PUBLIC PkgConfig::INSTALLER_CURL PkgConfig::INSTALLER_ARCHIVE sevenzip_decoders)
if(WIN32)
    target_include_directories(launcher_core PUBLIC "${INSTALLER_ZLIB_INCLUDE}")
    target_link_libraries(launcher_core PUBLIC "${INSTALLER_ZLIB}")
else()
    target_link_libraries(launcher_core PUBLIC ZLIB::ZLIB)
endif()
