# launcher_link_old_glibc(<target>): links an executable so that it starts on
# glibc 2.30 and later, though built against Debian 12's 2.36. The calls that
# glibc 2.32-2.36 gave new versions (or that only they have) are sent by the
# linker to cmake/glibc_compat.c, which binds them to the oldest versions.
# Used by the Linux release (cmake/linux-release.cmake) and by the test of
# the binding itself (tests/release).
include_guard(GLOBAL)

# Keep this list and the wrappers of glibc_compat.c alike: a name here without
# its wrapper there fails the link, a wrapper without its name here is unused.
set(LAUNCHER_GLIBC_WRAPPED
    __libc_start_main
    pthread_create pthread_detach pthread_join pthread_once
    pthread_key_create __pthread_key_create pthread_key_delete pthread_getspecific pthread_setspecific
    pthread_rwlock_init pthread_rwlock_destroy pthread_rwlock_rdlock pthread_rwlock_wrlock pthread_rwlock_unlock
    pthread_cond_clockwait sem_init sem_wait sem_post
    dlopen dlsym dlclose dlerror dladdr
    stat stat64 lstat fstat fstat64 fstatat
    arc4random _dl_find_object)

function(launcher_link_old_glibc target)
    set(_wraps "")
    foreach(_name IN LISTS LAUNCHER_GLIBC_WRAPPED)
        list(APPEND _wraps "LINKER:--wrap=${_name}")
    endforeach()
    target_sources(${target} PRIVATE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/glibc_compat.c")
    # libstdc++ and libgcc inside: the system's may be older than g++ 12's,
    # and theirs would bind the new versions again.
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc ${_wraps}
        # Before glibc 2.34 the old thread and dl* versions live in these two
        # libraries: they must be loaded (in newer ones they are empty).
        "LINKER:--push-state,--no-as-needed" "LINKER:-l:libpthread.so.0" "LINKER:-l:libdl.so.2"
        "LINKER:--pop-state")
endfunction()
