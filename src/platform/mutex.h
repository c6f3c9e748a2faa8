// Locks the thread-safety analysis can follow: thin wrappers over std::mutex,
// std::shared_mutex and std::condition_variable_any that carry the annotations
// of platform/thread_annotations.h, which libstdc++'s own types lack.
//
//   platform::Mutex mu_;
//   std::deque<Task> items_ GUARDED_BY(mu_);
//   platform::CondVar not_empty_;
//
//   platform::MutexLock lock(mu_);
//   not_empty_.Wait(lock, [this]() REQUIRES(mu_) { return !items_.empty(); });
//
// A condition variable waits on a MutexLock: the wait gives the mutex up and
// holds it again before returning, so to the analysis the lock is held
// throughout. The predicate runs with the mutex held, but clang checks a lambda
// on its own; writing `REQUIRES(mu_)` on it lets the analysis check what it reads.
//
// Used from any thread; no call fails (a broken std::mutex aborts the program,
// as it would unwrapped).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>

#include "platform/thread_annotations.h"

namespace quorvel::platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  /// Tells the analysis the caller holds the mutex (for code it cannot follow).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

/// Holds a Mutex for its lifetime (std::unique_lock). Unlock and Lock give it up
/// for a stretch in between, e.g. to call out without the lock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

/// A reader-writer lock: one writer or any number of readers.
class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  friend class WriterLock;
  friend class ReaderLock;
  std::shared_mutex mu_;
};

/// Holds a SharedMutex exclusively for its lifetime (Unlock ends that early).
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~WriterLock() RELEASE() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

/// Holds a SharedMutex shared for its lifetime.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : lock_(mu.mu_) {}
  ~ReaderLock() RELEASE() = default;
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

/// A condition variable used with MutexLock. The waits with a predicate return
/// only once it holds (a spurious wake-up never ends one); the stop_token forms
/// also end when a stop is requested (then the predicate's last value is
/// returned). Notify may be called with or without the mutex held.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  /// One wait, which may also end without a notification: for loops that
  /// check their own condition.
  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  template <typename Predicate>
  void Wait(MutexLock& lock, Predicate done) {
    cv_.wait(lock.lock_, std::move(done));
  }
  /// False if the time ran out with `done` still false.
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate done) {
    return cv_.wait_for(lock.lock_, timeout, std::move(done));
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate done) {
    return cv_.wait_until(lock.lock_, deadline, std::move(done));
  }

  template <typename Predicate>
  bool Wait(MutexLock& lock, std::stop_token stop, Predicate done) {
    return cv_.wait(lock.lock_, std::move(stop), std::move(done));
  }
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(MutexLock& lock, std::stop_token stop,
               const std::chrono::duration<Rep, Period>& timeout, Predicate done) {
    return cv_.wait_for(lock.lock_, std::move(stop), timeout, std::move(done));
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(MutexLock& lock, std::stop_token stop,
                 const std::chrono::time_point<Clock, Duration>& deadline, Predicate done) {
    return cv_.wait_until(lock.lock_, std::move(stop), deadline, std::move(done));
  }

 private:
  std::condition_variable_any cv_;
};

}  // namespace quorvel::platform
