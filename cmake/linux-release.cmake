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

# The calls that glibc 2.32-2.36 gave new versions (or that only they have),
# sent by the linker to cmake/glibc_compat.c, which binds them to the oldest
# versions: the executables then start on glibc 2.31 and later. Keep the two
# lists alike: a name here without its wrapper there fails the link.
set(LAUNCHER_GLIBC_WRAPPED
    __libc_start_main
    pthread_create pthread_detach pthread_join pthread_once
    pthread_key_create __pthread_key_create pthread_key_delete pthread_getspecific pthread_setspecific
    pthread_rwlock_init pthread_rwlock_destroy pthread_rwlock_rdlock pthread_rwlock_wrlock pthread_rwlock_unlock
    pthread_cond_clockwait sem_init sem_wait sem_post
    dlopen dlsym dlclose dlerror dladdr
    stat stat64 lstat fstat fstat64 fstatat
    arc4random _dl_find_object)

# launcher_linux_release_targets(): called by the top CMakeLists.txt once every
# target exists; gives the two executables the old glibc versions.
function(launcher_linux_release_targets)
    set(_wraps "")
    foreach(_name IN LISTS LAUNCHER_GLIBC_WRAPPED)
        list(APPEND _wraps "LINKER:--wrap=${_name}")
    endforeach()
    foreach(_exe launcher launcher-cli)
        if(NOT TARGET ${_exe})
            continue()
        endif()
        target_sources(${_exe} PRIVATE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/glibc_compat.c")
        target_link_options(${_exe} PRIVATE ${_wraps}
            # Before glibc 2.34 the old thread and dl* versions live in these
            # two libraries: they must be loaded (newer ones are empty).
            "LINKER:--push-state,--no-as-needed" "LINKER:-l:libpthread.so.0" "LINKER:-l:libdl.so.2"
            "LINKER:--pop-state")
    endforeach()
endfunction()
