// The single-instance guard: an exclusive, non-blocking lock on the first byte of
// a lock file, held for as long as the object lives. The file itself stays on disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/error.h"
#include "platform/handle.h"

namespace quorvel::platform {

class InstanceLock {
 public:
  enum class Failure {
    kHeldElsewhere,  ///< another process holds the lock
    kSystem,         ///< the file could not be opened or locked
  };
  struct LockError {
    Failure kind;
    Error error;
  };

  [[nodiscard]] static std::expected<InstanceLock, LockError> Acquire(
      const std::filesystem::path& path);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  void Release();

 private:
  explicit InstanceLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kClosedHandle;
};

}  // namespace quorvel::platform
