// Serves the web console over a task list of N finished tasks (default 10,000)
// for load tests with wrk: see console_bench.sh. Writes the launch key to
// runtime/tmp/console-key of its folder (and says where), prints the port, then
// serves until standard input closes.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "console/console.h"
#include "console/sign_in.h"
#include "download/manager.h"
#include "download/task_file.h"
#include "factory/client.h"
#include "intake/token_store.h"
#include "logging/logger.h"
#include "platform/system.h"
#include "support/config_store.h"
#include "support/guarded.h"
#include "support/paths.h"

namespace fs = std::filesystem;
using namespace quorvel;

int main(int argc, char** argv) {
  platform::TuneHeapForLongRunning();  // as the program does
  const int count = argc > 1 ? std::stoi(argv[1]) : 10000;
  const fs::path root = fs::temp_directory_path() /
                        ("quorvel-console-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(support::TmpDir(root));

  {
    // The bench's own copy of the list is gone before the console starts, so
    // that the peak RSS measured is the program's.
    std::vector<download::Task> tasks;
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < count; ++i) {
      download::Task t;
      t.Status = std::string(download::kStatusDone);
      t.SavePath = "downloads/2026-12-0" + std::to_string(1 + i % 9) + "/客户" + std::to_string(i);
      t.OrderInfo.OrderId = "O" + std::to_string(100000 + i);
      t.OrderInfo.CurrentFC = i % 4;
      t.OrderInfo.ReferredDate = "2026-12-0" + std::to_string(1 + i % 9);
      t.OrderInfo.CustomerName = "客户" + std::to_string(i);
      t.OrderInfo.CustomerPhone = "138" + std::to_string(10000000 + i);
      t.OrderInfo.SpShopName = "中心店";
      t.ProductInfo.Name = "相册";
      t.ProductInfo.Size = "30x30";
      t.URL = "http://127.0.0.1:1/packages/2026-12-01/O" + std::to_string(i) + ".zip";
      t.CreatedAt = now;
      t.FinishedAt = now;
      tasks.push_back(std::move(t));
    }
    {
      std::FILE* f = std::fopen((support::TmpDir(root) / "tasks.json").c_str(), "wb");
      const std::string text = download::EncodeTasks(tasks);
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }

  auto logger = logging::InitLogger(root);
  if (!logger) return 1;
  support::ConfigStore config(root / "config.json");
  support::Guarded<std::string> factory_url("http://127.0.0.1:1");
  factory::Client client("http://127.0.0.1:1");
  intake::TokenStore tokens(support::TmpDir(root) / "token");
  download::ManagerOptions options;
  options.tasks_dir = support::TmpDir(root);
  auto manager = download::NewManager(1, **logger, std::move(options));
  while (!manager->IsReady()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto console = console::StartWebServer({.config = config,
                                          .factory_url = factory_url,
                                          .client = client,
                                          .tokens = tokens,
                                          .logger = **logger,
                                          .manager = [&] { return manager; },
                                          .set_tray_title = {},
                                          .start_intake = {},
                                          .routes = {}});
  if (!console) return 1;
  // As the program does: a script of the same account reads the key from there.
  const fs::path key_file = support::TmpDir(root) / std::string(console::kLaunchKeyFile);
  if (!console::WriteLaunchKey(key_file, (*console)->launch_key())) return 1;
  std::cout << "launch key in " << key_file.string() << std::endl;
  std::cout << (*console)->port() << " " << manager->GetAllTasks().size() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*console)->Stop();
  manager->Stop();
  fs::remove_all(root);
  return 0;
}
