// The console started in-process with the settings and log-viewer routes, on
// real parts: the factory simulator, a factory client, a config.json and log
// folder in a sandbox.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "console/console.h"
#include "console/logs_routes.h"
#include "console/settings_routes.h"
#include "factory/client.h"
#include "factory_sim.h"
#include "intake/token_store.h"
#include "logging/logger.h"
#include "support/config_store.h"
#include "support/guarded.h"
#include "support/paths.h"
#include "support/time_format.h"
#include "testing/log_text.h"
#include "testing/testing.h"

namespace quorvel::console {

class SettingsLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    std::filesystem::create_directories(support::TmpDir(root()));
    auto logger = logging::InitLogger(root());
    ASSERT_TRUE(logger);
    logger_ = std::move(*logger);
    // What start-up puts in a fresh store.
    config_.SetDefault("factory_url", "");
    config_.SetDefault("download_dir", (root() / "downloads").string());
    config_.SetDefault("auto_start", false);
    config_.SetDefault("download_concurrent", 5);
    config_.SetDefault("download_day", "2026-03-02");
    ASSERT_TRUE(config_.WriteNew());
    client_ = std::make_unique<factory::Client>("");
    tokens_ = std::make_unique<intake::TokenStore>(support::TmpDir(root()) / "token");
  }
  void TearDown() override {
    if (console_) console_->Stop();
  }

  /// As after a save of `url`: in the store, the file, the client and in memory.
  void Configure(const std::string& url) {
    config_.Set("factory_url", url);
    ASSERT_TRUE(config_.Write());
    client_->SetBaseURL(url);
    factory_url_.Set(url);
  }

  void StartConsole() {
    SettingsRoutes settings = MakeSettingsRoutes({
        .config = config_,
        .factory_url = factory_url_,
        .client = *client_,
        .logger = *logger_,
        .update_auto_start = [this] { ++auto_start_updates_; },
        .make_probe_client = {},
    });
    LogsRoutes logs = MakeLogsRoutes({
        .root = logs_root_,
        .factory_url = factory_url_,
        .logger = *logger_,
        .now = [this] { return now_; },
    });
    ModuleRoutes routes;
    routes.settings = settings.settings;
    routes.save_settings = settings.save_settings;
    routes.logs = logs.logs;
    routes.logs_date = logs.logs_date;
    auto started = StartWebServer(ConsoleDeps{
        .config = config_,
        .factory_url = factory_url_,
        .client = *client_,
        .tokens = *tokens_,
        .logger = *logger_,
        .manager = [] { return nullptr; },
        .set_tray_title = {},
        .start_intake = {},
        .routes = std::move(routes),
    });
    ASSERT_TRUE(started) << started.error().message;
    console_ = std::move(*started);
    http_ = std::make_unique<httplib::Client>("127.0.0.1", console_->port());
    // What the console's own page scripts send with every call, and the launch
    // key that stands in for their session cookie.
    http_->set_default_headers({{"X-Requested-With", "XMLHttpRequest"},
                                {"Authorization", "Bearer " + console_->launch_key()}});
  }

  /// POST /save-settings with these form fields; the reply's JSON.
  nlohmann::json Save(const httplib::Params& form) {
    auto res = http_->Post("/save-settings", form);
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    return nlohmann::json::parse(res->body);
  }

  /// A complete form as the page posts it, aimed at the simulator.
  httplib::Params GoodForm() const {
    return {
        {"factory_url", sim_.base_url()},
        {"auto_start", "on"},
        {"download_dir", (box_ / "photos").string()},
        {"customer_folder_rule", "{Referreddate}{DS}{Wname}-{OrderId}"},
        {"address_filename", "地址.txt"},
        {"address_format", "收件人：{Wname}\n{Address}"},
        {"download_concurrent", "8"},
        {"download_day", "2026-03-05"},
        {"log_save_day", "7"},
    };
  }

  /// Every log line written so far.
  std::string LogText() { return testing::LogText(*logger_); }

  /// `text` as the page templates write it into HTML.
  static std::string Html(std::string_view text) {
    std::string out;
    for (char c : text) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&#39;";
          break;
        case '/':
          out += "&#x2F;";
          break;
        default:
          out += c;
      }
    }
    return out;
  }

  [[nodiscard]] std::filesystem::path root() const { return box_ / "install"; }
  [[nodiscard]] std::filesystem::path config_file() const { return root() / "config.json"; }

  testing::Sandbox box_;
  factorysim::Server sim_;
  std::unique_ptr<logging::Logger> logger_;
  support::ConfigStore config_{root() / "config.json"};
  support::Guarded<std::string> factory_url_;
  std::unique_ptr<factory::Client> client_;
  std::unique_ptr<intake::TokenStore> tokens_;
  std::atomic<int> auto_start_updates_{0};
  /// The root whose runtime/logs the log viewer reads (apart from the logger's own).
  std::filesystem::path logs_root_ = box_ / "viewer";
  /// "Now" for the log viewer: noon of 2026-03-02.
  support::TimePoint now_ = support::LocalMidnight(std::chrono::year_month_day{
                                std::chrono::year{2026} / std::chrono::March / 2}) +
                            std::chrono::hours(12);
  std::unique_ptr<Console> console_;
  std::unique_ptr<httplib::Client> http_;
};

}  // namespace quorvel::console
