// A folder on a nearly full volume, for the tests that write into a full disk.
//
// scripts/test, while still root, mounts a small tmpfs for the unprivileged
// suite and names it in QUORVEL_TEST_FULL_DISK_DIR: that volume is shared by
// every test program, so each one takes it in turn (a lock file in it) and
// fills it with a filler file until only the space it asked for is left. Run
// as root without it, a test mounts a tmpfs of its own; otherwise it is skipped.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include "platform/process.h"

namespace quorvel::testing {

class SmallVolume {
 public:
  /// A folder with about `free_bytes` free on its volume; null with the reason
  /// in `why_not` when none can be had here. `mount_point` (an empty folder is
  /// made there) is used only when a tmpfs is mounted for this test alone.
  static std::unique_ptr<SmallVolume> Make(const std::filesystem::path& mount_point,
                                           std::uint64_t free_bytes, std::string& why_not) {
#ifdef _WIN32
    (void)mount_point, (void)free_bytes;
    why_not = "no small volume can be made on Windows";
    return nullptr;
#else
    namespace fs = std::filesystem;
    std::unique_ptr<SmallVolume> v(new SmallVolume);
    const char* shared = std::getenv("QUORVEL_TEST_FULL_DISK_DIR");
    if (shared != nullptr && *shared != '\0') {
      const fs::path root = shared;
      v->lock_ = open((root / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
      if (v->lock_ < 0 || flock(v->lock_, LOCK_EX) != 0) {
        why_not = "cannot lock " + (root / ".lock").string();
        return nullptr;
      }
      // Holding the lock, whatever else is there was left by a test that died.
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(root, ec)) {
        if (entry.path().filename() != ".lock") fs::remove_all(entry.path(), ec);
      }
      v->path_ = root / "volume";
      v->filler_ = root / "filler";
      fs::create_directories(v->path_, ec);
      struct statvfs st {};
      if (ec || statvfs(root.c_str(), &st) != 0) {
        why_not = "cannot use " + root.string();
        return nullptr;
      }
      const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
      if (free < free_bytes) {
        why_not = root.string() + " has less than " + std::to_string(free_bytes) + " bytes free";
        return nullptr;
      }
      if (free > free_bytes) {
        const int fd = open(v->filler_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        const bool filled =
            fd >= 0 && posix_fallocate(fd, 0, static_cast<off_t>(free - free_bytes)) == 0;
        if (fd >= 0) close(fd);
        if (!filled) {
          why_not = "cannot fill " + root.string();
          return nullptr;
        }
      }
      return v;
    }
    if (geteuid() != 0) {
      why_not =
          "no small volume: mounting a tmpfs needs root, and QUORVEL_TEST_FULL_DISK_DIR (which "
          "scripts/test provides) is not set";
      return nullptr;
    }
    fs::create_directories(mount_point);
    auto mounted =
        platform::RunAndWait({"mount", "-t", "tmpfs", "-o", "size=" + std::to_string(free_bytes),
                              "tmpfs", mount_point.string()});
    if (!mounted || *mounted != 0) {
      why_not = "no tmpfs can be mounted here";
      return nullptr;
    }
    v->path_ = mount_point;
    v->mounted_ = true;
    return v;
#endif
  }

  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;
  ~SmallVolume() {
#ifndef _WIN32
    std::error_code ec;
    if (mounted_) {
      (void)platform::RunAndWait({"umount", path_.string()});
    } else if (!path_.empty()) {
      std::filesystem::remove_all(path_, ec);
      std::filesystem::remove(filler_, ec);
    }
    if (lock_ >= 0) close(lock_);
#endif
  }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  SmallVolume() = default;

  std::filesystem::path path_;
  std::filesystem::path filler_;
  bool mounted_ = false;
  int lock_ = -1;
};

}  // namespace quorvel::testing
