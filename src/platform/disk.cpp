/*
 * Climbs from a path to its nearest existing ancestor and measures the volume there.
 */
#include "platform/disk.h"

#include <system_error>

namespace quorvel::platform {

Result<std::uint64_t> FreeDiskSpace(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path probe = path.empty() ? std::filesystem::path(".") : path;
  if (probe.is_relative()) {
    auto abs = std::filesystem::absolute(probe, ec);
    if (!ec) probe = abs;
  }
  probe = probe.lexically_normal();
  // /data/a/b with only /data present is tried as /data/a, then /data; the root ends the climb.
  while (!std::filesystem::exists(probe, ec) && probe.has_relative_path()) {
    probe = probe.parent_path();
  }
  return VolumeFreeSpace(probe);
}

}  // namespace quorvel::platform
