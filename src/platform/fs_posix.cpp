/*
 * Carries out file writes, renames, folder syncs, page allocation and permission tightening
 * through POSIX and Linux system calls. A WritableFile owns one descriptor, with -1 meaning none,
 * and hands it on by move until Close or the destructor ends it. For a durable save, AtomicFile
 * writes and syncs the temporary file, closes it, renames it and then syncs the folder, since
 * syncing a file does not by itself make its name durable. Failures are built from errno, so it is
 * read or saved before another call can change it.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <system_error>

#include "platform/fs.h"
#include "platform/fs_make_directory.h"
#include "platform/fs_pages.h"
#include "platform/fs_sync_observer.h"
#include "platform/system_error.h"

namespace quorvel::platform {

WritableFile::WritableFile(std::intptr_t handle, std::filesystem::path path)
    : handle_(handle), path_(std::move(path)) {}

// The source is left at -1, so its destructor does not close the descriptor that now belongs here.
WritableFile::WritableFile(WritableFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

WritableFile& WritableFile::operator=(WritableFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is overwritten, or it would leak; the
    // self-move check keeps this from closing the one about to be kept.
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
  // Every mode may create the file, and the permissions count only then: an existing file keeps
  // its own mode. O_CLOEXEC keeps the descriptor out of programs started by exec.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  switch (mode) {
    case Mode::kTruncate:
      flags |= O_TRUNC;
      break;
    case Mode::kAppend:
      flags |= O_APPEND;
      break;
    case Mode::kCreateNew:
      // With O_CREAT this makes open fail with EEXIST when the name is taken, even by a dangling
      // symbolic link.
      flags |= O_EXCL;
      break;
  }
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
  if (fd < 0) return Fail(LastSystemError("open", path));
  return WritableFile(fd, path);
}

bool WritableFile::is_open() const { return handle_ >= 0; }

Result<void> WritableFile::Write(std::string_view data) {
  const int fd = static_cast<int>(handle_);
  // A call may take only part of the data: if 4 of 10 bytes are written, the next round offers the
  // remaining 6. Empty data makes no call and succeeds.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted before anything was written, so the same bytes are offered again.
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
  // The handle is given up before the result is known. Linux frees the descriptor even when close
  // reports an error, and a second close could hit a file another thread has just opened under
  // that number.
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0) return Fail(LastSystemError("close", path_));
  return {};
}

Result<void> SyncDirectory(const std::filesystem::path& dir) {
  // The parent path of a bare name such as "tasks.json" is empty and means the current folder,
  // which open only accepts as ".".
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(LastSystemError("open", dir));
  const int rc = ::fsync(fd);
  // Saved because the close below may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return Fail(SystemError(saved, "sync", dir));
  NotifySynced(dir);
  return {};
}

Result<void> RenameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(LastSystemError("rename " + from.string(), to));
  }
  return {};
}

Result<void> RemoveFile(const std::filesystem::path& path) {
  // An open file never stands in an unlink's way here: one attempt is enough.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(LastSystemError("remove", path));
  return {};
}

Result<bool> MoveFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // These codes say the flag or the call is not supported, so the link below is tried; any other
  // code is a real failure.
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

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
}  // namespace

char* AllocatePages(std::size_t size, std::size_t& capacity) {
  const long page_size = sysconf(_SC_PAGESIZE);
  const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
  if (size < kHugePage) {
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. A size of 0 counts as 1,
    // because mmap rejects an empty length.
    capacity = (std::max<std::size_t>(size, 1) + page - 1) / page * page;
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<char*>(p);
  }
  // Huge pages need an aligned range: map one more, then give back both ends.
  capacity = (size + kHugePage - 1) / kHugePage * kHugePage;
  const std::size_t span = capacity + kHugePage;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(p);  // NOLINT
  // Rounds up to the next 2 MiB boundary. For 3 MiB asked, capacity is 4 MiB and span 6 MiB; a
  // start 1 MiB past a boundary gives back 1 MiB in front and 1 MiB behind.
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(p, aligned - start);
  const std::uintptr_t end = start + span;
  if (end > aligned + capacity) {
    munmap(reinterpret_cast<void*>(aligned + capacity), end - (aligned + capacity));  // NOLINT
  }
  auto* pages = reinterpret_cast<char*>(aligned);  // NOLINT
#ifdef MADV_HUGEPAGE
  (void)madvise(pages, capacity, MADV_HUGEPAGE);  // only advice: a kernel without it still works
#endif
  return pages;
}

// Needs the capacity AllocatePages reported, not the size asked for, or pages at the end would
// stay mapped.
void FreePages(char* pages, std::size_t capacity) { munmap(pages, capacity); }

Result<void> MakeDirectory(const std::filesystem::path& dir, unsigned permissions) {
  if (::mkdir(dir.c_str(), static_cast<mode_t>(permissions)) == 0) return {};
  const int code = errno;
  std::error_code ec;
  // Someone else may have made the folder first, which is fine; a plain file under that name still
  // fails with EEXIST.
  if (code == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
  return Fail(ErrnoError(code, "mkdir", dir));
}

namespace {

constexpr mode_t kGroupAndOthers = S_IRWXG | S_IRWXO;

/// Takes group and other access from one entry (never through a symbolic link).
/// True when it is a folder to go into.
bool RestrictOne(const std::filesystem::path& path, std::optional<Error>& first_failure) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // An entry that vanished during the walk, or a missing starting path, is not a failure.
    if (errno != ENOENT && !first_failure) first_failure = LastErrnoError("stat", path);
    return false;
  }
  if (S_ISLNK(st.st_mode)) return false;
  // The set-id and sticky bits go too: nothing under our folders needs them.
  if ((st.st_mode & (kGroupAndOthers | S_ISUID | S_ISGID | S_ISVTX)) != 0 &&
      ::chmod(path.c_str(), st.st_mode & S_IRWXU) != 0 && !first_failure) {
    first_failure = LastErrnoError("chmod", path);
  }
  // Holds even when chmod failed, so the entries below are still tried.
  return S_ISDIR(st.st_mode);
}

}  // namespace

Result<void> RestrictToOwner(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::optional<Error> first_failure;
  if (RestrictOne(path, first_failure)) {
    std::error_code ec;
    fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!RestrictOne(it->path(), first_failure)) it.disable_recursion_pending();
    }
    if (ec && !first_failure) first_failure = FromErrorCode(ec, "list", path);
  }
  if (first_failure) return Fail(*first_failure);
  return {};
}

}  // namespace quorvel::platform
