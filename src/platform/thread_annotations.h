// Lock annotations for clang's thread-safety analysis (-Wthread-safety).
//
// A member written `GUARDED_BY(mu_)` may be touched only while `mu_` is held; a
// function marked `REQUIRES(mu_)` may be called only with it held, one marked
// `EXCLUDES(mu_)` only without. The clang-tsa build checks every such promise at
// compile time and fails on a broken one. Other compilers see nothing: the
// macros expand to nothing there. The lockable types they apply to are in
// platform/mutex.h (std::mutex itself carries no annotations in libstdc++).
#pragma once

#if defined(__clang__)
#define QUORVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORVEL_THREAD_ANNOTATION(x)
#endif

/// The type is a lock; `name` is how warnings call it ("mutex").
#define CAPABILITY(name) QUORVEL_THREAD_ANNOTATION(capability(name))
/// An RAII type that holds a lock from its construction to its destruction.
#define SCOPED_CAPABILITY QUORVEL_THREAD_ANNOTATION(scoped_lockable)

/// The member may be read or written only while the lock is held (shared for reading).
#define GUARDED_BY(x) QUORVEL_THREAD_ANNOTATION(guarded_by(x))
/// What the pointer member points to is guarded; the pointer itself is not.
#define PT_GUARDED_BY(x) QUORVEL_THREAD_ANNOTATION(pt_guarded_by(x))

/// Lock order: this lock is taken before / after the named ones.
#define ACQUIRED_BEFORE(...) QUORVEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUORVEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

/// The caller must hold the lock exclusively / at least shared.
#define REQUIRES(...) QUORVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUORVEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
/// The caller must not hold the lock (the function takes it itself).
#define EXCLUDES(...) QUORVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

/// The function takes / gives back the lock (no argument: the object itself).
#define ACQUIRE(...) QUORVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUORVEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUORVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUORVEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
/// Releases the lock however it is held (for scoped locks that may hold it shared).
#define RELEASE_GENERIC(...) QUORVEL_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
/// Takes the lock if the function returns the first argument.
#define TRY_ACQUIRE(...) QUORVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) \
  QUORVEL_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

/// Tells the analysis the lock is held here (checked at run time by the callee, or known).
#define ASSERT_CAPABILITY(x) QUORVEL_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) QUORVEL_THREAD_ANNOTATION(assert_shared_capability(x))
/// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) QUORVEL_THREAD_ANNOTATION(lock_returned(x))

/// Turns the analysis off for one function; say next to it why it is safe.
#define NO_THREAD_SAFETY_ANALYSIS QUORVEL_THREAD_ANNOTATION(no_thread_safety_analysis)
