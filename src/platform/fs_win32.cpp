#include <windows.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

#include "platform/fs.h"
#include "platform/fs_make_directory.h"
#include "platform/fs_pages.h"
#include "platform/fs_sync_observer.h"
#include "platform/long_path.h"
#include "platform/system_error.h"

namespace quorvel::platform {
namespace {

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }  // NOLINT

/// Whether a failed call on a file may succeed once another program lets go of
/// it. Virus scanners, backup and indexing tools open a file that has just been
/// written or is about to be replaced or removed, and for as long as they hold
/// it a move or a delete fails.
bool HeldByAnotherProgram(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_LOCK_VIOLATION;
}

/// Runs `attempt` (zero when it succeeded, else the error code) again while the
/// file is held; such a hold is short, so it is retried for up to about two
/// seconds before the failure is reported.
template <typename Attempt>
DWORD Patiently(Attempt attempt) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const DWORD code = attempt();
    if (code == 0 || !HeldByAnotherProgram(code) || std::chrono::steady_clock::now() >= give_up) {
      return code;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

/// MoveFileExW, tried again while another program holds either file open.
DWORD MoveFilePatiently(const std::filesystem::path& from, const std::filesystem::path& to,
                        DWORD flags) {
  const std::filesystem::path long_from = LongPath(from);
  const std::filesystem::path long_to = LongPath(to);
  return Patiently([&]() -> DWORD {
    return MoveFileExW(long_from.c_str(), long_to.c_str(), flags) != 0 ? 0 : GetLastError();
  });
}

}  // namespace

WritableFile::WritableFile(std::intptr_t handle, std::filesystem::path path)
    : handle_(handle), path_(std::move(path)) {}

WritableFile::WritableFile(WritableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosedHandle)), path_(std::move(other.path_)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != kClosedHandle) CloseHandle(AsHandle(handle_));
    handle_ = std::exchange(other.handle_, kClosedHandle);
    path_ = std::move(other.path_);
  }
  return *this;
}

WritableFile::~WritableFile() {
  if (handle_ != kClosedHandle) CloseHandle(AsHandle(handle_));
}

Result<WritableFile> WritableFile::Open(const std::filesystem::path& path, Mode mode,
                                        unsigned /*permissions*/) {
  DWORD disposition = CREATE_ALWAYS;
  switch (mode) {
    case Mode::kTruncate:
      disposition = CREATE_ALWAYS;
      break;
    case Mode::kAppend:
      disposition = OPEN_ALWAYS;
      break;
    case Mode::kCreateNew:
      disposition = CREATE_NEW;
      break;
  }
  // Shared for reading, writing and deletion as POSIX files are, so a reader
  // (log viewer) or a later rename never fails because this handle is open.
  HANDLE h = CreateFileW(LongPath(path).c_str(), GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastSystemError("open", path));
  if (mode == Mode::kAppend) {
    LARGE_INTEGER zero{};
    if (SetFilePointerEx(h, zero, nullptr, FILE_END) == 0) {
      auto error = LastSystemError("seek", path);
      CloseHandle(h);
      return Fail(std::move(error));
    }
  }
  return WritableFile(reinterpret_cast<std::intptr_t>(h), path);  // NOLINT
}

bool WritableFile::is_open() const { return handle_ != kClosedHandle; }

Result<void> WritableFile::Write(std::string_view data) {
  while (!data.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1U << 30));
    DWORD written = 0;
    if (WriteFile(AsHandle(handle_), data.data(), chunk, &written, nullptr) == 0) {
      return Fail(LastSystemError("write", path_));
    }
    data.remove_prefix(written);
  }
  return {};
}

Result<void> WritableFile::Sync() {
  if (FlushFileBuffers(AsHandle(handle_)) == 0) return Fail(LastSystemError("sync", path_));
  NotifySynced(path_);
  return {};
}

Result<void> WritableFile::Close() {
  if (handle_ == kClosedHandle) return {};
  if (CloseHandle(AsHandle(std::exchange(handle_, kClosedHandle))) == 0) {
    return Fail(LastSystemError("close", path_));
  }
  return {};
}

Result<void> SyncDirectory(const std::filesystem::path& dir) {
  // MOVEFILE_WRITE_THROUGH already made a rename durable, and on NTFS
  // FlushFileBuffers of a new file also commits the volume's log, which holds the
  // file's entry in its folder.
  NotifySynced(dir);
  return {};
}

Result<void> RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  const DWORD code =
      MoveFilePatiently(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (code != 0) return Fail(SystemError(static_cast<int>(code), "rename", to));
  return {};
}

Result<void> RemoveFile(const std::filesystem::path& path) {
  const std::filesystem::path long_path = LongPath(path);
  const DWORD code = Patiently([&]() -> DWORD {
    if (DeleteFileW(long_path.c_str()) != 0) return 0;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : error;
  });
  if (code != 0) return Fail(SystemError(static_cast<int>(code), "remove", path));
  return {};
}

Result<bool> MoveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  const DWORD code = MoveFilePatiently(from, to, MOVEFILE_WRITE_THROUGH);
  if (code == 0) return true;
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  return Fail(SystemError(static_cast<int>(code), "rename", to));
}

char* AllocatePages(std::size_t size, std::size_t& capacity) {
  capacity = std::max<std::size_t>(size, 1);
  void* p = VirtualAlloc(nullptr, capacity, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void FreePages(char* pages, std::size_t /*capacity*/) { VirtualFree(pages, 0, MEM_RELEASE); }

// A new folder takes its parent's access list: the per-user install folder is
// private already, so `permissions` has nothing to add.
Result<void> MakeDirectory(const std::filesystem::path& dir, unsigned /*permissions*/) {
  std::error_code ec;
  if (!std::filesystem::create_directory(LongPath(dir), ec) && ec) {
    return Fail(FromErrorCode(ec, "mkdir", dir));
  }
  return {};
}

Result<void> RestrictToOwner(const std::filesystem::path& /*path*/) { return {}; }

}  // namespace quorvel::platform
