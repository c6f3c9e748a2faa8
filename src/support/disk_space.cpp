/*
 * Formats byte counts for messages and decides whether a volume has room for a write plus its
 * reserve; CheckDiskSpace measures the volume and leaves the decision to CheckFreeSpace.
 */
#include "support/disk_space.h"

#include <array>
#include <cstdio>
#include <limits>

#include "platform/disk.h"

namespace quorvel::support {

std::string FormatByteSize(std::uint64_t bytes) {
  static constexpr std::array<const char*, 6> kUnits = {"B", "KB", "MB", "GB", "TB", "PB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  auto value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // 1023.96 KB would print as "1024.0 KB"; it moves up to "1.0 MB" instead.
  while (value >= 1023.95 && unit + 1 < kUnits.size()) {
    // 1536 bytes take one step and print as "1.5 KB". PB is the last unit, so larger values just
    // grow there.
    value /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

Result<void> CheckDiskSpace(const std::filesystem::path& dir, std::uint64_t bytes,
                            std::uint64_t reserve) {
  const auto free = platform::FreeDiskSpace(dir);
  return CheckFreeSpace(free ? std::optional<std::uint64_t>(*free) : std::nullopt, bytes, reserve);
}

Result<void> CheckFreeSpace(std::optional<std::uint64_t> free, std::uint64_t bytes,
                            std::uint64_t reserve) {
  if (!free) return {};
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Capped instead of added blindly: with a reserve of 1 GiB, a huge `bytes` would wrap round to a
  // small sum and pass the check.
  const std::uint64_t needed = bytes > kMax - reserve ? kMax : bytes + reserve;
  if (*free >= needed) return {};
  return Fail("磁盘空间不足: 需要 " + FormatByteSize(needed) + ", 可用 " + FormatByteSize(*free));
}

}  // namespace quorvel::support
