// config.json as start-up reads it. A file that loads gives a usable number of
// download workers and survives being written back: a fresh store over the
// written file reads every setting the same. A file that does not load is left
// exactly as it was.
#include <fstream>
#include <iterator>
#include <string>

#include "app/config.h"
#include "fuzz_check.h"
#include "support/config_store.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kKeys[] = {"factory_url",          "download_dir",   "auto_start",
                                 "download_concurrent",  "download_day",   "download_speed_limit",
                                 "customer_folder_rule", "address_format", "address_filename",
                                 "log_save_day",         "web_port",       "no_such_key"};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace quorvel;
  const fs::path root = fuzz::Sandbox() / "root";
  const fs::path file = root / "config.json";
  fs::create_directories(root);
  const std::string_view text = fuzz::AsText(data, size);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  // A fixed date, so the defaults are the same in every run.
  const support::TimePoint now{std::chrono::seconds(1767225600)};
  auto config = app::InitConfig(root, now);
  if (!config) {
    FUZZ_CHECK(ReadFile(file) == text);
    return 0;
  }
  const support::ConfigStore& store = *config->store;
  const int workers = app::DownloadWorkers(store.GetInt("download_concurrent"));
  FUZZ_CHECK(workers >= 1 && workers <= app::kMaxDownloadWorkers);

  FUZZ_CHECK(store.Write().has_value());
  support::ConfigStore reread(file);
  FUZZ_CHECK(reread.Load().has_value());
  for (const char* key : kKeys) {
    FUZZ_CHECK(reread.GetString(key) == store.GetString(key));
    FUZZ_CHECK(reread.GetInt(key) == store.GetInt(key));
    FUZZ_CHECK(reread.GetBool(key) == store.GetBool(key));
  }
  return 0;
}
