// Start-up configuration: the configuration store over config.json in the root
// path, its defaults, the runtime folders and the in-memory factory address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "factory/client.h"
#include "platform/error.h"
#include "support/config_store.h"
#include "support/guarded.h"
#include "support/time_format.h"

namespace quorvel::app {

struct AppConfig {
  std::unique_ptr<support::ConfigStore> store;
  /// The copy of factory_url that gates the console pages; replaced only by a
  /// successful settings save.
  std::shared_ptr<support::Guarded<std::string>> factory_address;
  /// The one factory client of the process, aimed at factory_url as loaded.
  std::unique_ptr<factory::Client> client;
};

/// The number of download workers for a stored download_concurrent: 5 below 1,
/// at most 20 (the settings page's range) whatever the file holds, since each is
/// a thread and a huge number would stop the start.
inline constexpr int kMaxDownloadWorkers = 20;
[[nodiscard]] int DownloadWorkers(std::int64_t stored);

/// Folders of the program's private files (runtime/ and what it holds).
inline constexpr unsigned kOwnerOnlyFolder = 0700;

/// Builds the store with its defaults (download_day = the local date of `now`),
/// creates runtime/logs and runtime/tmp (owner-only), loads or creates config.json, applies
/// `download_speed_limit` to the shared download budget, and makes the factory
/// client.
/// Fails with "读取配置文件失败: …" or "创建配置文件失败: …".
[[nodiscard]] Result<AppConfig> InitConfig(const std::filesystem::path& root,
                                           support::TimePoint now);

}  // namespace quorvel::app
