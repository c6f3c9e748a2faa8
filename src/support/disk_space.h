// The free-space rule of downloads and unpacking: what a write needs, plus a
// reserve that is always left free on the volume.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/error.h"

namespace quorvel::support {

/// Space always left free on the volume of the download folder: 1 GiB.
inline constexpr std::uint64_t kDiskReserve = std::uint64_t{1} << 30;

/// A byte count for people: "512 B", "820.0 KB", "1.5 GB" (steps of 1024, one
/// decimal from KB on).
[[nodiscard]] std::string FormatByteSize(std::uint64_t bytes);

/// Fails with "磁盘空间不足: 需要 <size>, 可用 <size>" unless the volume holding
/// `dir` has `bytes` plus `reserve` free. A volume whose free space cannot be
/// read is not refused: the write itself will still report a full disk.
[[nodiscard]] Result<void> CheckDiskSpace(const std::filesystem::path& dir, std::uint64_t bytes,
                                          std::uint64_t reserve);

/// The same rule for a volume with `free` bytes free (nullopt: unknown, not refused).
[[nodiscard]] Result<void> CheckFreeSpace(std::optional<std::uint64_t> free, std::uint64_t bytes,
                                          std::uint64_t reserve);

}  // namespace quorvel::support
