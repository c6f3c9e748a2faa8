// A value shared between threads and replaced as a whole (the in-memory factory
// address, a login token): readers get a copy, writers replace it under a lock.
#pragma once

#include <mutex>
#include <utility>

namespace quorvel::support {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  [[nodiscard]] T Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void Set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace quorvel::support
