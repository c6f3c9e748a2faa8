// A console started in-process on real parts: the factory simulator, the
// factory client, a token file, a logger writing to a sandbox, and a download
// manager whose task list the test sets directly.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "download/manager.h"
#include "factory/client.h"
#include "factory_sim.h"
#include "intake/token_store.h"
#include "logging/logger.h"
#include "support/config_store.h"
#include "support/guarded.h"
#include "support/paths.h"
#include "testing/log_text.h"
#include "testing/testing.h"

namespace quorvel::console {

/// A manager holding a fixed task list, with the retry and delete rules of the
/// real one, so each task state can be listed and acted on.
class ListManager final : public download::Manager {
 public:
  void Put(download::Task task) {
    std::lock_guard lock(mu_);
    tasks_.insert(tasks_.begin(), std::move(task));
  }
  [[nodiscard]] std::string token() const {
    std::lock_guard lock(mu_);
    return token_;
  }
  /// The live progress the listing gets for `url` (as a worker would publish it).
  void SetProgress(const std::string& url, download::Progress progress) {
    std::lock_guard lock(mu_);
    progress_[url] = progress;
  }
  [[nodiscard]] std::vector<std::string> Retried() const {
    std::lock_guard lock(mu_);
    return retried_;
  }

  Result<download::Task> GetTask(const std::string& url) const override {
    std::lock_guard lock(mu_);
    for (const auto& t : tasks_) {
      if (t.URL == url) return t;
    }
    return Fail("任务不存在");
  }
  void AddTask(download::Task task) override { Put(std::move(task)); }
  Result<void> RetryTask(const std::string& url) override {
    std::lock_guard lock(mu_);
    for (auto& t : tasks_) {
      if (t.URL != url) continue;
      if (t.Status == download::kStatusWaiting || t.Status == download::kStatusDownloading) {
        return Fail("任务已在下载队列中");
      }
      t.Status = std::string(download::kStatusWaiting);
      retried_.push_back(url);
      return {};
    }
    return Fail("任务不存在");
  }
  Result<void> DelTask(const std::string& url) override {
    std::lock_guard lock(mu_);
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](auto& t) { return t.URL == url; });
    if (it == tasks_.end()) return Fail("任务不存在");
    if (it->Status == download::kStatusDone || it->Status == download::kStatusError)
      tasks_.erase(it);
    return {};
  }
  std::vector<download::Task> GetAllTasks() const override {
    std::lock_guard lock(mu_);
    return tasks_;
  }
  void VisitTasksWithProgress(
      const std::function<void(const download::Task&, const download::Progress*)>& visit)
      const override {
    std::lock_guard lock(mu_);
    for (const auto& t : tasks_) Visit(t, visit);
  }
  // One task per batch, so that the console's listing comes in many pieces,
  // most of them empty under a filter.
  std::optional<ListPlace> VisitTaskBatch(
      const std::optional<ListPlace>& after, std::size_t,
      const std::function<void(const download::Task&, const download::Progress*)>& visit)
      const override {
    std::lock_guard lock(mu_);
    const std::size_t i = after ? static_cast<std::size_t>(after->sequence) + 1 : 0;
    if (i < tasks_.size()) Visit(tasks_[i], visit);
    if (i + 1 >= tasks_.size()) return std::nullopt;
    return ListPlace{{}, i};
  }
  void Visit(
      const download::Task& t,
      const std::function<void(const download::Task&, const download::Progress*)>& visit) const {
    const auto it = progress_.find(t.URL);
    visit(t, it == progress_.end() ? nullptr : &it->second);
  }
  bool IsReady() const override { return true; }
  void Ready(bool) override {}
  void SetLoginToken(std::string token) override {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }
  Result<void> Wait() override { return {}; }
  void Stop() override {}
  const std::filesystem::path& tasks_file() const override { return file_; }

 private:
  mutable std::mutex mu_;
  std::vector<download::Task> tasks_;
  std::vector<std::string> retried_;
  std::map<std::string, download::Progress> progress_;
  std::string token_ = "unset";
  std::filesystem::path file_;
};

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start());
    std::filesystem::create_directories(support::TmpDir(box_.path()));
    auto logger = logging::InitLogger(box_.path());
    ASSERT_TRUE(logger);
    logger_ = std::move(*logger);
    factory_url_.Set(sim_.base_url());
    client_ = std::make_unique<factory::Client>(sim_.base_url());
    tokens_ = std::make_unique<intake::TokenStore>(token_file());
  }
  void TearDown() override {
    if (console_) console_->Stop();
  }

  void StartConsole() {
    auto started = StartWebServer(ConsoleDeps{
        .config = config_,
        .factory_url = factory_url_,
        .client = *client_,
        .tokens = *tokens_,
        .logger = *logger_,
        .manager = [this] { return manager_present_ ? manager_ : nullptr; },
        .set_tray_title =
            [this](std::string title) {
              std::lock_guard lock(mu_);
              tray_title_ = std::move(title);
            },
        .start_intake = [this] { ++intake_started_; },
        .routes = routes_,
        .intake = intake_,
        .disk_low = disk_low_,
        .making_progress = making_progress_,
        .stopping = stopping_,
        .launch_key = launch_key_,
        .clock = clock_,
    });
    ASSERT_TRUE(started) << started.error().message;
    console_ = std::move(*started);
    http_ = std::make_unique<httplib::Client>("127.0.0.1", console_->port());
    // What the console's own page scripts send with every call, and the launch
    // key that stands in for their session cookie.
    http_->set_default_headers({{"X-Requested-With", "XMLHttpRequest"}, KeyHeader()});
  }

  /// `Authorization: Bearer <launch key>` of the running console.
  [[nodiscard]] std::pair<std::string, std::string> KeyHeader() const {
    return {"Authorization", "Bearer " + console_->launch_key()};
  }

  [[nodiscard]] std::filesystem::path token_file() const {
    return support::TmpDir(box_.path()) / "token";
  }
  [[nodiscard]] std::string tray_title() {
    std::lock_guard lock(mu_);
    return tray_title_;
  }
  /// Every log line written so far.
  [[nodiscard]] std::string LogText() { return testing::LogText(*logger_); }
  /// Whether a line with this level and message was logged whose fields hold
  /// at least `fields` (compared as JSON).
  [[nodiscard]] bool Logged(std::string_view level, std::string_view message,
                            const nlohmann::json& fields = nlohmann::json::object()) {
    const std::string text = LogText();
    const std::string head = "\t" + std::string(level) + "\t" + std::string(message);
    std::size_t at = 0;
    while ((at = text.find(head, at)) != std::string::npos) {
      const std::size_t end = text.find('\n', at);
      const std::string rest = text.substr(at + head.size(), end - at - head.size());
      at += head.size();
      if (fields.empty() && (rest.empty() || rest[0] == '\t')) return true;
      if (rest.empty() || rest[0] != '\t') continue;
      const auto logged = nlohmann::json::parse(rest.substr(1), nullptr, false);
      bool all = true;
      for (const auto& [key, value] : fields.items()) {
        all = all && logged.contains(key) && logged.at(key) == value;
      }
      if (all) return true;
    }
    return false;
  }
  [[nodiscard]] std::string Origin() const {
    return "http://127.0.0.1:" + std::to_string(console_->port());
  }

  testing::Sandbox box_;
  factorysim::Server sim_;
  std::unique_ptr<logging::Logger> logger_;
  support::ConfigStore config_{box_ / "config.json"};
  support::Guarded<std::string> factory_url_;
  std::unique_ptr<factory::Client> client_;
  std::unique_ptr<intake::TokenStore> tokens_;
  std::shared_ptr<ListManager> manager_ = std::make_shared<ListManager>();
  bool manager_present_ = true;
  ModuleRoutes routes_;
  intake::Intake* intake_ = nullptr;
  std::function<bool()> disk_low_;
  std::function<bool()> making_progress_;
  std::stop_source stopping_;
  /// Empty: the console makes its own.
  std::string launch_key_;
  /// Empty: the system clock.
  std::shared_ptr<support::TimeSource> clock_;
  int intake_started_ = 0;
  std::unique_ptr<Console> console_;
  std::unique_ptr<httplib::Client> http_;

 private:
  std::mutex mu_;
  std::string tray_title_ = "未登录";
};

}  // namespace quorvel::console
