// GET /api/disk: the free space of the download folder's volume, for the
// warning bar of the downloads page. Reads the setting and the volume afresh on
// every request; holds no state.
#pragma once

#include <cstdint>
#include <filesystem>

#include "console/console.h"

namespace quorvel::console {

struct DiskRouteDeps {
  support::ConfigStore& config;
  /// Folder that a relative download_dir is taken from.
  std::filesystem::path root;
  /// The space downloads leave free (the download manager's reserve).
  std::uint64_t reserve = 0;
};

/// Answers {"free": bytes, "reserve": bytes, "low": free < reserve}; "free" is
/// null (and "low" false) when the volume cannot be read. The config store must
/// outlive the handler.
[[nodiscard]] Handler MakeDiskRoute(DiskRouteDeps deps);

/// Whether the download volume's free space is below the reserve (false when
/// it cannot be read), as "low" of the route says.
[[nodiscard]] bool DiskReserveReached(const DiskRouteDeps& deps);

}  // namespace quorvel::console
