// Durable folder creation and the sync test seam, the same on every platform.
#include <atomic>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "platform/fs_make_directory.h"
#include "platform/fs_sync_observer.h"
#include "platform/long_path.h"
#include "platform/system_error.h"

namespace quorvel::platform {
namespace {

using Observer = std::function<void(const std::filesystem::path&)>;

std::atomic<std::shared_ptr<const Observer>>& ObserverSlot() {
  static std::atomic<std::shared_ptr<const Observer>> slot;
  return slot;
}

}  // namespace

void SetSyncObserver(Observer observer) {
  ObserverSlot().store(observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr);
}

void NotifySynced(const std::filesystem::path& path) {
  if (const auto observer = ObserverSlot().load()) (*observer)(path);
}

Result<void> CreateDirectoriesDurably(const std::filesystem::path& dir, unsigned permissions) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The missing folders, deepest first.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    const auto st = fs::status(LongPath(p), ec);
    if (st.type() != fs::file_type::not_found) {
      if (!fs::is_directory(st)) {
        return Fail(FromErrorCode(std::make_error_code(std::errc::not_a_directory), "mkdir", p));
      }
      break;
    }
    missing.push_back(p);
    if (p == p.parent_path() || !p.has_relative_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto made = MakeDirectory(*it, permissions); !made) return made;
  }
  // A new folder is only reachable after a power cut once the folder holding it
  // has been synced; its own entries are synced by whoever writes them.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto r = SyncDirectory(it->parent_path()); !r) return r;
  }
  return {};
}

}  // namespace quorvel::platform
