/*
 * Locks the first byte of a file through LockFileEx and keeps the open handle as the sign of
 * ownership. Acquire either returns an object holding that handle or closes it and reports why.
 * Moves leave kClosedHandle behind, so Release, which the destructor also runs, closes each handle
 * once.
 */
#include <windows.h>

#include <utility>

#include "platform/instance_lock.h"
#include "platform/long_path.h"
#include "platform/system_error.h"

namespace quorvel::platform {
std::expected<InstanceLock, InstanceLock::LockError> InstanceLock::Acquire(
    const std::filesystem::path& path) {
  // Full sharing lets a second process open the file as well, so a held lock shows up at
  // LockFileEx as kHeldElsewhere and not here as kSystem.
  HANDLE h = CreateFileW(LongPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return std::unexpected(LockError{Failure::kSystem, LastSystemError("open", path)});
  }
  OVERLAPPED at{};  // offset 0: the first byte
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) == 0) {
    // Read before CloseHandle, which may change the last error.
    const DWORD saved = GetLastError();
    CloseHandle(h);
    const bool held = saved == ERROR_LOCK_VIOLATION || saved == ERROR_IO_PENDING;
    return std::unexpected(LockError{held ? Failure::kHeldElsewhere : Failure::kSystem,
                                     SystemError(static_cast<int>(saved), "lock", path)});
  }
  return InstanceLock(reinterpret_cast<std::intptr_t>(h));  // NOLINT
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosedHandle)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, kClosedHandle);
  }
  return *this;
}

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
  // True after a move or an earlier Release, which makes repeated calls harmless.
  if (handle_ == kClosedHandle) return;
  // Closing the handle drops the lock; the file stays for the next start.
  CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kClosedHandle)));  // NOLINT
}

}  // namespace quorvel::platform
