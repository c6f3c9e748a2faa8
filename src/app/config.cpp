#include "app/config.h"

#include <algorithm>

#include "platform/fs.h"
#include "platform/utf8_path.h"
#include "support/bandwidth.h"
#include "support/paths.h"

namespace quorvel::app {

int DownloadWorkers(std::int64_t stored) {
  if (stored < 1) return 5;
  return static_cast<int>(std::min<std::int64_t>(stored, kMaxDownloadWorkers));
}

Result<AppConfig> InitConfig(const std::filesystem::path& root, support::TimePoint now) {
  AppConfig config;
  config.store = std::make_unique<support::ConfigStore>(root / "config.json");
  auto& store = *config.store;
  store.SetDefault("factory_url", "");
  // UTF-8 whatever the ANSI code page: path::string() would store GBK bytes
  // (or "?") for a Chinese install folder on Windows.
  store.SetDefault("download_dir", platform::Utf8FromPath(root / "downloads"));
  store.SetDefault("auto_start", false);
  store.SetDefault("download_concurrent", 5);
  store.SetDefault("download_day", support::FormatDate(now));
  store.SetDefault("download_speed_limit", 0);

  // Owner-only from the first moment: they hold customers' names and addresses.
  // Failures here are reported by the first real user of each folder.
  for (const auto& dir : {support::LogDir(root), support::TmpDir(root)}) {
    (void)platform::CreateDirectoriesDurably(dir, kOwnerOnlyFolder);
  }

  auto loaded = store.Load();
  if (!loaded) return Fail(Error::Wrap("读取配置文件失败", loaded.error()));
  if (*loaded == support::ConfigStore::LoadOutcome::kMissing) {
    if (auto written = store.WriteNew(); !written) {
      return Fail(Error::Wrap("创建配置文件失败", written.error()));
    }
  }
  support::SetDownloadSpeedLimit(store.GetInt("download_speed_limit"));
  const auto factory_url = store.GetString("factory_url");
  config.factory_address = std::make_shared<support::Guarded<std::string>>(factory_url);
  config.client = std::make_unique<factory::Client>(factory_url);
  return config;
}

}  // namespace quorvel::app
