#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fs.h"
#include "platform/fs_sync_observer.h"
#include "platform/system_error.h"

namespace quorvel::platform {

WritableFile::WritableFile(std::intptr_t handle, std::filesystem::path path)
    : handle_(handle), path_(std::move(path)) {}

WritableFile::WritableFile(WritableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

WritableFile::~WritableFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<WritableFile> WritableFile::Open(const std::filesystem::path& path, Mode mode,
                                        unsigned permissions) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  switch (mode) {
    case Mode::kTruncate: flags |= O_TRUNC; break;
    case Mode::kAppend: flags |= O_APPEND; break;
    case Mode::kCreateNew: flags |= O_EXCL; break;
  }
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
  if (fd < 0) return Fail(LastSystemError("open", path));
  return WritableFile(fd, path);
}

bool WritableFile::is_open() const { return handle_ >= 0; }

Result<void> WritableFile::Write(std::string_view data) {
  const int fd = static_cast<int>(handle_);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(LastSystemError("write", path_));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> WritableFile::Sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return Fail(LastSystemError("sync", path_));
  NotifySynced(path_);
  return {};
}

Result<void> WritableFile::Close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0) return Fail(LastSystemError("close", path_));
  return {};
}

Result<void> SyncDirectory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(LastSystemError("open", dir));
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return Fail(SystemError(saved, "sync", dir));
  NotifySynced(dir);
  return {};
}

Result<void> ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(LastSystemError("rename " + from.string(), to));
  }
  return {};
}

Result<bool> MoveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    return Fail(LastSystemError("rename " + from.string(), to));
  }
  // A file system without RENAME_NOREPLACE: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return Fail(LastSystemError("link " + from.string(), to));
  }
  if (::unlink(from.c_str()) != 0) return Fail(LastSystemError("unlink", from));
  return true;
}

}  // namespace quorvel::platform
