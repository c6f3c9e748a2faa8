#include <windows.h>

#include "platform/disk.h"
#include "platform/system_error.h"

namespace quorvel::platform {

// The folder is known to exist (FreeDiskSpace walked up to it).
Result<std::uint64_t> VolumeFreeSpace(const std::filesystem::path& existing) {
  ULARGE_INTEGER available{};
  if (GetDiskFreeSpaceExW(existing.c_str(), &available, nullptr, nullptr) == 0) {
    return Fail(LastSystemError("GetDiskFreeSpaceEx", existing));
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace quorvel::platform
