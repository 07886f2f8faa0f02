# Settings of the Linux release build (scripts/build-linux-release), included
# by the top CMakeLists.txt when LAUNCHER_LINUX_RELEASE is ON, before the
# layers. The script puts every library as a static one in a prefix and names
# it in CMAKE_PREFIX_PATH, where every find_* call looks first; what is left
# to say here is how the executables themselves are linked, so that they start
# on a desktop distribution that is not the Debian they were built on.
include_guard(GLOBAL)

if(WIN32)
    message(FATAL_ERROR "LAUNCHER_LINUX_RELEASE is for the Linux build; the Windows build is static already")
endif()

# g++ 12's libstdc++ and libgcc go inside: a distribution's own can be older.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -static-libstdc++ -static-libgcc")
# Name no shared library that nothing calls into.
string(APPEND CMAKE_EXE_LINKER_FLAGS " -Wl,--as-needed")

# Should a find module look past the prefix, it still takes the static files.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)

include("${CMAKE_CURRENT_LIST_DIR}/old-glibc.cmake")

# launcher_linux_release_targets(): called by the top CMakeLists.txt once every
# target exists; gives the two executables the old glibc versions.
function(launcher_linux_release_targets)
    foreach(_exe launcher launcher-cli)
        if(TARGET ${_exe})
            launcher_link_old_glibc(${_exe})
        endif()
    endforeach()
endfunction()
