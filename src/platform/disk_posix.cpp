#include <sys/statvfs.h>

#include <cerrno>

#include "platform/disk.h"
#include "platform/system_error.h"

namespace quorvel::platform {

// The folder is known to exist (FreeDiskSpace walked up to it).
Result<std::uint64_t> VolumeFreeSpace(const std::filesystem::path& existing) {
  struct statvfs st {};
  int rc = 0;
  do {
    rc = ::statvfs(existing.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(LastSystemError("statvfs", existing));
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace quorvel::platform
