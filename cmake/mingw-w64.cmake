# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix thread
# model, so std::thread and friends work as on Linux).
#
# The libraries the launcher links are built for Windows by
# scripts/build-windows into one prefix; give it as WINDOWS_PREFIX (cache
# variable or environment variable). Only that prefix and the MinGW runtime's
# own folder are searched for headers, libraries and packages, never the
# host's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT WINDOWS_PREFIX AND DEFINED ENV{WINDOWS_PREFIX})
    set(WINDOWS_PREFIX "$ENV{WINDOWS_PREFIX}")
endif()
# try_compile projects read this file again; hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
if(WINDOWS_PREFIX)
    list(PREPEND CMAKE_FIND_ROOT_PATH "${WINDOWS_PREFIX}")
    # pkg-config must not hand out the host's .pc files either.
    set(ENV{PKG_CONFIG_LIBDIR} "${WINDOWS_PREFIX}/lib/pkgconfig:${WINDOWS_PREFIX}/share/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static libraries only: the launcher is one self-contained .exe. The MinGW
# runtime folder also holds import libraries (libz.dll.a); these make the find
# modules pick the static archives instead.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)
