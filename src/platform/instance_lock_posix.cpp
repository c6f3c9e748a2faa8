/*
 * Takes a POSIX record lock on a file's first byte and ties it to a descriptor that the returned
 * object owns. Moves hand the descriptor on and leave -1 behind, so Release, which the destructor
 * also runs, closes it once.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/instance_lock.h"
#include "platform/system_error.h"

namespace quorvel::platform {

std::expected<InstanceLock, InstanceLock::LockError> InstanceLock::Acquire(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(LockError{Failure::kSystem, LastSystemError("open", path)});
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  // Record locks belong to the process: closing any other descriptor of this file in this process
  // would drop the lock too.
  if (::fcntl(fd, F_SETLK, &fl) != 0) {
    // Kept before close, which may overwrite errno.
    const int saved = errno;
    ::close(fd);
    const bool held = saved == EACCES || saved == EAGAIN;
    return std::unexpected(LockError{held ? Failure::kHeldElsewhere : Failure::kSystem,
                                     SystemError(saved, "lock", path)});
  }
  return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far, whose descriptor would otherwise leak.
    Release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
  if (handle_ < 0) return;
  // Closing the descriptor drops the record lock; the file stays for the next start.
  ::close(static_cast<int>(std::exchange(handle_, -1)));
}

}  // namespace quorvel::platform
