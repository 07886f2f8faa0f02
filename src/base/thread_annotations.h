// What a lock guards, said so that clang can check it.
//
// These macros put clang's thread-safety attributes on members, functions and
// lock types. Clang's -Wthread-safety then reports, at compile time, a guarded
// member read or written without its mutex, a function that needs a mutex
// called without it, or a lock taken twice. The build's clang check of the
// layers turns those reports into errors. Under g++, which has no such
// analysis, they expand to nothing.
//
//   Mutex mutex_;
//   std::uint64_t fetched_ GUARDED_BY(mutex_) = 0;
//   Result<> fetch() REQUIRES(mutex_);     // the caller holds mutex_
//   void report() EXCLUDES(mutex_);        // takes mutex_ itself
//
// Only a mutex whose type is a CAPABILITY can be named (std::mutex is not one
// in libstdc++): base/mutex.h has the Mutex and MutexLock to use. Usable from
// any thread; it is only declarations.
#pragma once

#if defined(__clang__)
#define THREAD_ANNOTATION_ATTRIBUTE(x) __attribute__((x))
#else
#define THREAD_ANNOTATION_ATTRIBUTE(x)
#endif

// The member may be read or written only with `x` held.
#define GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE(guarded_by(x))
// What the pointer member points to may be touched only with `x` held.
#define PT_GUARDED_BY(x) THREAD_ANNOTATION_ATTRIBUTE(pt_guarded_by(x))

// The caller must hold these when it calls.
#define REQUIRES(...) THREAD_ANNOTATION_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The caller must not hold these: the function takes them itself.
#define EXCLUDES(...) THREAD_ANNOTATION_ATTRIBUTE(locks_excluded(__VA_ARGS__))

// The function takes (ACQUIRE) or gives back (RELEASE) these, or with no
// argument the object it is called on.
#define ACQUIRE(...) THREAD_ANNOTATION_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) THREAD_ANNOTATION_ATTRIBUTE(release_capability(__VA_ARGS__))

// A type whose objects are locks, `name` saying what kind in the reports.
#define CAPABILITY(name) THREAD_ANNOTATION_ATTRIBUTE(capability(name))
// A type that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY THREAD_ANNOTATION_ATTRIBUTE(scoped_lockable)

// Leaves a function out of the analysis: for locking it cannot follow. Say
// in a comment why the function is safe.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION_ATTRIBUTE(no_thread_safety_analysis)
