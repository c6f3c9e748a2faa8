// The console's form and query input, parsed as the server parses it, through
// the real handlers: the settings save (its probe answered by the factory
// simulator, so valid forms are saved), retry and delete (on an empty task
// list), and the open-path check. The first byte picks the endpoint; the rest
// is the urlencoded form. A refused save leaves config.json and the settings as
// they were; an accepted one stores exactly what was posted; an open-path
// target is an existing local folder, never a network path.
#include <httplib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "console/internal.h"
#include "console/settings_routes.h"
#include "download/manager.h"
#include "factory/client.h"
#include "factory_sim.h"
#include "fuzz_check.h"
#include "intake/token_store.h"
#include "logging/logger.h"
#include "support/config_store.h"
#include "support/guarded.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr const char* kSettingKeys[] = {
    "factory_url",  "auto_start",          "download_dir",   "customer_folder_rule",
    "download_day", "download_concurrent", "address_format", "address_filename",
    "log_save_day", "download_speed_limit"};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool IsNetwork(std::string_view text) {
  auto separator = [](char c) { return c == '/' || c == '\\'; };
  return text.size() >= 2 && separator(text[0]) && separator(text[1]);
}

struct World {
  World() {
    const fs::path box = fuzz::Sandbox();
    fs::create_directories(box / "tmp");
    fs::create_directories(box / "open" / "folder");
    // Saves log what was posted; the log goes to the disk, not to memory.
    log_dir = fs::temp_directory_path() / box.filename();
    fs::create_directories(log_dir);
    logger = std::make_unique<logging::Logger>(log_dir);
    config = std::make_unique<support::ConfigStore>(box / "config.json");
    config->SetDefault("factory_url", "");
    config->SetDefault("download_concurrent", 5);
    config->SetDefault("download_speed_limit", 0);
    (void)config->WriteNew();
    tokens = std::make_unique<intake::TokenStore>(box / "tmp" / "token");
    if (!sim.Start()) std::abort();
    download::ManagerOptions options;
    options.tasks_dir = box / "tmp";
    manager = download::NewManager(1, *logger, options);
    context = std::make_unique<console::Context>(console::ConsoleDeps{
        .config = *config,
        .factory_url = factory_url,
        .client = client,
        .tokens = *tokens,
        .logger = *logger,
        .manager = [this] { return manager; },
    });
    settings = console::MakeSettingsRoutes({
        .config = *config,
        .factory_url = factory_url,
        .client = client,
        .logger = *logger,
        .update_auto_start = {},
        .make_probe_client =
            [this](std::string) { return std::make_unique<factory::Client>(sim.base_url()); },
    });
    if (chdir((box / "open").c_str()) != 0) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(Get().log_dir, ignored);
    });
  }
  static World& Get() {
    static World* world = new World();
    return *world;
  }

  fs::path log_dir;
  std::unique_ptr<logging::Logger> logger;
  std::unique_ptr<support::ConfigStore> config;
  std::unique_ptr<intake::TokenStore> tokens;
  support::Guarded<std::string> factory_url;
  factory::Client client{""};
  factorysim::Server sim;
  std::shared_ptr<download::Manager> manager;
  std::unique_ptr<console::Context> context;
  console::SettingsRoutes settings;
};

nlohmann::json Reply(const httplib::Response& res) {
  auto reply = nlohmann::json::parse(res.body, nullptr, false);
  FUZZ_CHECK(reply.is_object());
  return reply;
}

void SaveSettings(World& w, const httplib::Request& req) {
  const std::string file_before = ReadFile(w.config->file());
  std::map<std::string, std::string> before;
  for (const char* key : kSettingKeys) before[key] = w.config->GetString(key);
  httplib::Response res;
  w.settings.save_settings(req, res);
  const auto reply = Reply(res);
  if (reply.contains("error")) {
    FUZZ_CHECK(ReadFile(w.config->file()) == file_before);
    for (const char* key : kSettingKeys) FUZZ_CHECK(w.config->GetString(key) == before[key]);
    return;
  }
  FUZZ_CHECK(reply.contains("message"));
  for (const char* key : {"factory_url", "download_dir", "customer_folder_rule",
                          "download_concurrent", "address_format", "address_filename"}) {
    FUZZ_CHECK(w.config->GetString(key) == req.get_param_value(key));
  }
  FUZZ_CHECK(w.factory_url.Get() == req.get_param_value("factory_url"));
  support::ConfigStore reread(w.config->file());
  FUZZ_CHECK(reread.Load().has_value());
  for (const char* key : kSettingKeys)
    FUZZ_CHECK(reread.GetString(key) == w.config->GetString(key));
}

void ChangeTask(World& w, const httplib::Request& req, bool retry) {
  httplib::Response res;
  if (retry) {
    console::HandleRetryDownload(*w.context, req, res);
  } else {
    console::HandleDeleteDownload(*w.context, req, res);
  }
  // The list is empty: every address is refused and none appears.
  FUZZ_CHECK(Reply(res).contains("error"));
  FUZZ_CHECK(!w.manager->GetTask(req.get_param_value("url")).has_value());
}

void OpenPath(World& w, const httplib::Request& req) {
  const std::string text = req.get_param_value("path");
  const auto target = console::OpenPathTarget(*w.context, text);
  if (!target) return;
  FUZZ_CHECK(!IsNetwork(text));
  FUZZ_CHECK(target->is_absolute());
  FUZZ_CHECK(!IsNetwork(target->string()));
  FUZZ_CHECK(fs::is_directory(*target));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  World& world = World::Get();
  httplib::Request req;
  req.method = "POST";
  httplib::detail::parse_query_text(std::string(fuzz::AsText(data + 1, size - 1)), req.params);
  switch (data[0] % 4) {
    case 0:
      SaveSettings(world, req);
      break;
    case 1:
      ChangeTask(world, req, true);
      break;
    case 2:
      ChangeTask(world, req, false);
      break;
    default:
      OpenPath(world, req);
      break;
  }
  return 0;
}
