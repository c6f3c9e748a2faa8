// A value shared between threads and replaced as a whole (the in-memory factory
// address, a login token): readers get a copy, writers replace it under a lock.
#pragma once

#include <utility>

#include "platform/mutex.h"

namespace quorvel::support {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  [[nodiscard]] T Get() const {
    platform::MutexLock lock(mu_);
    return value_;
  }
  void Set(T value) {
    platform::MutexLock lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable platform::Mutex mu_;
  T value_ GUARDED_BY(mu_){};
};

}  // namespace quorvel::support
