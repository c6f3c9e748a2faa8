#include "app/config.h"

#include <algorithm>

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
  store.SetDefault("download_dir", (root / "downloads").string());
  store.SetDefault("auto_start", false);
  store.SetDefault("download_concurrent", 5);
  store.SetDefault("download_day", support::FormatDate(now));

  // Failures here are reported by the first real user of each folder.
  std::error_code ignored;
  for (const auto& dir : {support::LogDir(root), support::TmpDir(root)}) {
    std::filesystem::create_directories(dir, ignored);
    std::filesystem::permissions(dir, std::filesystem::perms(0755),
                                 std::filesystem::perm_options::replace, ignored);
  }

  auto loaded = store.Load();
  if (!loaded) return Fail(Error::Wrap("读取配置文件失败", loaded.error()));
  if (*loaded == support::ConfigStore::LoadOutcome::kMissing) {
    if (auto written = store.WriteNew(); !written) {
      return Fail(Error::Wrap("创建配置文件失败", written.error()));
    }
  }
  const auto factory_url = store.GetString("factory_url");
  config.factory_address = std::make_shared<support::Guarded<std::string>>(factory_url);
  config.client = std::make_unique<factory::Client>(factory_url);
  return config;
}

}  // namespace quorvel::app
