/*
 * Compares the download volume's free space with the reserve, as a bool and as a JSON reply; both
 * repeat the same steps, so a change belongs in both.
 */
#include "console/disk_route.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "platform/disk.h"
#include "platform/utf8_path.h"
#include "support/config_store.h"

namespace quorvel::console {

bool DiskReserveReached(const DiskRouteDeps& deps) {
  std::filesystem::path dir = platform::PathFromUtf8(deps.config.GetString("download_dir"));
  if (dir.is_relative()) dir = deps.root / dir;
  const auto free = platform::FreeDiskSpace(dir);
  // Free space equal to the reserve is not low; an unreadable volume stops at the first test,
  // before the dereference.
  return free && *free < deps.reserve;
}

Handler MakeDiskRoute(DiskRouteDeps deps) {
  // The captured copy owns root and reserve, but config stays a reference.
  return [deps](const httplib::Request&, httplib::Response& res) {
    std::filesystem::path dir = platform::PathFromUtf8(deps.config.GetString("download_dir"));
    if (dir.is_relative()) dir = deps.root / dir;
    const auto free = platform::FreeDiskSpace(dir);
    nlohmann::ordered_json body;
    body["free"] = free ? nlohmann::ordered_json(*free) : nlohmann::ordered_json(nullptr);
    body["reserve"] = deps.reserve;
    body["low"] = free && *free < deps.reserve;
    ReplyJson(res, body);
  };
}

}  // namespace quorvel::console
