/* The C library calls of the Linux release executables, bound to the oldest
 * glibc versions that have them, so that a launcher built on Debian 12
 * (glibc 2.36) also starts where glibc 2.31 is installed (Debian 11,
 * Ubuntu 20.04 and everything newer).
 *
 * The linker binds every call to the newest version of a function, and glibc
 * 2.32-2.36 gave new versions to functions that are much older: the thread
 * and dl* calls moved into libc (2.34), stat and its kin became functions
 * (2.33). Each such call of the executable, its static libraries included,
 * is sent here by the linker (--wrap=NAME, listed in
 * cmake/old-glibc.cmake) and goes on to the old version, which every
 * glibc since keeps for programs built before the move. The few that older
 * glibcs lack altogether (arc4random, _dl_find_object, the single-thread
 * flag of libstdc++) are done here with what they have.
 *
 * The program start is the one delicate piece: the start file of glibc 2.34
 * and later leaves running the executable's constructors to the C library,
 * which an older one does not do; here they are handed over as the init
 * function that older start files gave, which every glibc runs.
 *
 * Linked into launcher and launcher-cli by the release build, and into the
 * probe of tests/release. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>

/* The wrapper of NAME calls NAME's glibc VERSION. */
#define OLD_VERSION(ret, name, version, params, args)                    \
    __asm__(".symver glibc_" #name ", " #name "@" version);              \
    ret glibc_##name params;                                             \
    ret __wrap_##name params;                                            \
    ret __wrap_##name params { return glibc_##name args; }

/* --- Threads (libpthread before 2.34) --------------------------------------- */
OLD_VERSION(int, pthread_create, "GLIBC_2.2.5",
            (pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg),
            (thread, attr, start, arg))
OLD_VERSION(int, pthread_detach, "GLIBC_2.2.5", (pthread_t thread), (thread))
OLD_VERSION(int, pthread_join, "GLIBC_2.2.5", (pthread_t thread, void** result), (thread, result))
OLD_VERSION(int, pthread_once, "GLIBC_2.2.5", (pthread_once_t* once, void (*init)(void)), (once, init))
OLD_VERSION(int, pthread_key_create, "GLIBC_2.2.5", (pthread_key_t* key, void (*destructor)(void*)),
            (key, destructor))
OLD_VERSION(int, __pthread_key_create, "GLIBC_2.2.5", (pthread_key_t* key, void (*destructor)(void*)),
            (key, destructor))
OLD_VERSION(int, pthread_key_delete, "GLIBC_2.2.5", (pthread_key_t key), (key))
OLD_VERSION(void*, pthread_getspecific, "GLIBC_2.2.5", (pthread_key_t key), (key))
OLD_VERSION(int, pthread_setspecific, "GLIBC_2.2.5", (pthread_key_t key, const void* value), (key, value))
OLD_VERSION(int, pthread_rwlock_init, "GLIBC_2.2.5",
            (pthread_rwlock_t* lock, const pthread_rwlockattr_t* attr), (lock, attr))
OLD_VERSION(int, pthread_rwlock_destroy, "GLIBC_2.2.5", (pthread_rwlock_t* lock), (lock))
OLD_VERSION(int, pthread_rwlock_rdlock, "GLIBC_2.2.5", (pthread_rwlock_t* lock), (lock))
OLD_VERSION(int, pthread_rwlock_wrlock, "GLIBC_2.2.5", (pthread_rwlock_t* lock), (lock))
OLD_VERSION(int, pthread_rwlock_unlock, "GLIBC_2.2.5", (pthread_rwlock_t* lock), (lock))
/* New in 2.30: the condition wait on a chosen clock (std::condition_variable
 * waits on the steady clock with it). */
OLD_VERSION(int, pthread_cond_clockwait, "GLIBC_2.30",
            (pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock, const struct timespec* deadline),
            (cond, mutex, clock, deadline))
OLD_VERSION(int, sem_init, "GLIBC_2.2.5", (sem_t* sem, int shared, unsigned value), (sem, shared, value))
OLD_VERSION(int, sem_wait, "GLIBC_2.2.5", (sem_t* sem), (sem))
OLD_VERSION(int, sem_post, "GLIBC_2.2.5", (sem_t* sem), (sem))

/* --- dl* (libdl before 2.34) ---------------------------------------------------- */
OLD_VERSION(void*, dlopen, "GLIBC_2.2.5", (const char* file, int mode), (file, mode))
OLD_VERSION(void*, dlsym, "GLIBC_2.2.5", (void* handle, const char* name), (handle, name))
OLD_VERSION(int, dlclose, "GLIBC_2.2.5", (void* handle), (handle))
OLD_VERSION(char*, dlerror, "GLIBC_2.2.5", (void), ())
OLD_VERSION(int, dladdr, "GLIBC_2.2.5", (const void* address, Dl_info* info), (address, info))

/* --- stat and its kin (functions of their own since 2.33) ------------------------------
 * Before, they were inline calls of __xstat and its kin with the version of
 * struct stat, 1 on x86-64 (where struct stat and struct stat64 are one). */
enum { STAT_VERSION = 1 };
int glibc_xstat(int version, const char* path, struct stat* buf);
int glibc_lxstat(int version, const char* path, struct stat* buf);
int glibc_fxstat(int version, int fd, struct stat* buf);
int glibc_fxstatat(int version, int dirfd, const char* path, struct stat* buf, int flags);
__asm__(".symver glibc_xstat, __xstat@GLIBC_2.2.5");
__asm__(".symver glibc_lxstat, __lxstat@GLIBC_2.2.5");
__asm__(".symver glibc_fxstat, __fxstat@GLIBC_2.2.5");
__asm__(".symver glibc_fxstatat, __fxstatat@GLIBC_2.4");

int __wrap_stat(const char* path, struct stat* buf);
int __wrap_stat64(const char* path, struct stat* buf);
int __wrap_lstat(const char* path, struct stat* buf);
int __wrap_fstat(int fd, struct stat* buf);
int __wrap_fstat64(int fd, struct stat* buf);
int __wrap_fstatat(int dirfd, const char* path, struct stat* buf, int flags);
int __wrap_stat(const char* path, struct stat* buf) { return glibc_xstat(STAT_VERSION, path, buf); }
int __wrap_stat64(const char* path, struct stat* buf) { return glibc_xstat(STAT_VERSION, path, buf); }
int __wrap_lstat(const char* path, struct stat* buf) { return glibc_lxstat(STAT_VERSION, path, buf); }
int __wrap_fstat(int fd, struct stat* buf) { return glibc_fxstat(STAT_VERSION, fd, buf); }
int __wrap_fstat64(int fd, struct stat* buf) { return glibc_fxstat(STAT_VERSION, fd, buf); }
int __wrap_fstatat(int dirfd, const char* path, struct stat* buf, int flags) {
    return glibc_fxstatat(STAT_VERSION, dirfd, path, buf, flags);
}

/* --- What older glibcs lack ------------------------------------------------------------- */

/* libstdc++ skips atomic reference counts while this says the process has one
 * thread (glibc 2.32 keeps it up to date). Never saying so is always right. */
char __libc_single_threaded = 0;

/* arc4random (2.36; std::random_device): the kernel's random bytes, which
 * getrandom (2.25) reads. Like glibc's, it does not fail. */
uint32_t __wrap_arc4random(void);
uint32_t __wrap_arc4random(void) {
    uint32_t value;
    unsigned char* next = (unsigned char*)&value;
    size_t left = sizeof value;
    while (left > 0) {
        ssize_t got = getrandom(next, left, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            abort();
        }
        next += got;
        left -= (size_t)got;
    }
    return value;
}

/* _dl_find_object (2.35; the unwinder finds the exception tables of the code
 * a thrown exception passes with it): the loaded object whose segments hold
 * the address, found by dl_iterate_phdr as the unwinder did before. */
struct find_object {
    uintptr_t address;
    struct dl_find_object* result;
};

static int find_object_in(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    struct find_object* find = data;
    uintptr_t start = UINTPTR_MAX, end = 0;
    const ElfW(Phdr)* eh_frame = NULL;
    int holds = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
        if (segment->p_type == PT_LOAD) {
            uintptr_t first = info->dlpi_addr + segment->p_vaddr;
            uintptr_t past = first + segment->p_memsz;
            if (find->address >= first && find->address < past) holds = 1;
            if (first < start) start = first;
            if (past > end) end = past;
        } else if (segment->p_type == PT_GNU_EH_FRAME) {
            eh_frame = segment;
        }
    }
    if (!holds) return 0;
    find->result->dlfo_flags = 0;
    find->result->dlfo_map_start = (void*)start;
    find->result->dlfo_map_end = (void*)end;
    find->result->dlfo_link_map = NULL;
    find->result->dlfo_eh_frame = eh_frame ? (void*)(info->dlpi_addr + eh_frame->p_vaddr) : NULL;
    return 1;
}

int __wrap__dl_find_object(void* address, struct dl_find_object* result);
int __wrap__dl_find_object(void* address, struct dl_find_object* result) {
    struct find_object find = {(uintptr_t)address, result};
    return dl_iterate_phdr(find_object_in, &find) ? 0 : -1;
}

/* --- The start ----------------------------------------------------------------------------- */
typedef int (*main_function)(int, char**, char**);
typedef void (*init_function)(int, char**, char**);

int glibc_libc_start_main(main_function main, int argc, char** argv, init_function init, void (*fini)(void),
                          void (*rtld_fini)(void), void* stack_end);
__asm__(".symver glibc_libc_start_main, __libc_start_main@GLIBC_2.2.5");

/* Made by the linker and the start files for the executable itself. */
extern init_function __init_array_start[] __attribute__((visibility("hidden")));
extern init_function __init_array_end[] __attribute__((visibility("hidden")));
extern void _init(void) __attribute__((visibility("hidden")));

/* What the start files before glibc 2.34 passed as init (the preinit array is
 * the dynamic loader's in every version). */
static void run_constructors(int argc, char** argv, char** envp) {
    _init();
    size_t count = (size_t)(__init_array_end - __init_array_start);
    for (size_t i = 0; i < count; ++i) __init_array_start[i](argc, argv, envp);
}

int __wrap___libc_start_main(main_function main, int argc, char** argv, init_function init, void (*fini)(void),
                             void (*rtld_fini)(void), void* stack_end);
int __wrap___libc_start_main(main_function main, int argc, char** argv, init_function init, void (*fini)(void),
                             void (*rtld_fini)(void), void* stack_end) {
    (void)init;  /* none from a start file of glibc 2.34 and later */
    return glibc_libc_start_main(main, argc, argv, run_constructors, fini, rtld_fini, stack_end);
}
