// Free space of a volume, for the checks made before a download or an unpack.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/error.h"

namespace quorvel::platform {

/// Bytes this process may still write on the volume holding `path` (statvfs
/// f_bavail on POSIX, GetDiskFreeSpaceExW on Windows: quotas and the space kept
/// for the administrator are left out). A `path` that does not exist yet is
/// taken from its nearest existing parent folder, so a download folder that is
/// only made later can be checked.
[[nodiscard]] Result<std::uint64_t> FreeDiskSpace(const std::filesystem::path& path);

/// The per-platform query behind FreeDiskSpace; `existing` must exist.
[[nodiscard]] Result<std::uint64_t> VolumeFreeSpace(const std::filesystem::path& existing);

}  // namespace quorvel::platform
