// The world an intake runs in: the factory simulator with no orders on the days
// around a fixed today, a client and a stored login for it, a download manager
// on a sandbox root, the settings, and a fake clock at noon of that today.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/manager.h"
#include "factory/client.h"
#include "factory_sim.h"
#include "intake/intake.h"
#include "intake/token_store.h"
#include "logging/logger.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "support/config_store.h"
#include "support/time_format.h"
#include "testing/fake_clock.h"
#include "testing/testing.h"

namespace quorvel::intake {

inline const std::chrono::year_month_day kToday{std::chrono::year(2026), std::chrono::March,
                                                std::chrono::day(10)};

/// The date `offset` days from kToday, as the settings and the factory write it.
inline std::string Day(int offset) {
  using std::chrono::sys_days;
  return support::FormatDate(
      std::chrono::year_month_day{sys_days(kToday) + std::chrono::days(offset)});
}

/// An order line of kToday for a customer without a pickup point.
inline factorysim::OrderLine Line(std::int64_t id, std::string order_id, std::int64_t sorting = 1) {
  factorysim::OrderLine l;
  l.id = id;
  l.itemnum = 5;
  l.projectcount = 1;
  l.itemname = "相册";
  l.projectsname = "合同相册";
  l.order_id = std::move(order_id);
  l.sorting = sorting;
  l.itemsize = "10寸";
  l.wname = "王芳";
  l.wphone = "13800000000";
  l.mphone = "13900000000";
  l.mname = "李雷";
  l.bbname = "小明";
  l.sp_shop_name = "西湖店";
  l.take_takaddress = "no-such-point";
  l.address_sheng = "浙江省";
  l.address_shi = "杭州市";
  l.address_qu = "西湖区";
  l.address = "文三路1号";
  l.currentfc = 1;
  l.targetdate = Day(0);
  l.referreddate = Day(-1);
  return l;
}

class IntakeFixture : public ::testing::Test {
 protected:
  IntakeFixture() : config_(box_ / "config.json"), tokens_(box_ / "runtime/tmp/token") {
    factorysim::Options options;
    options.files_per_package = 2;
    options.bytes_per_file = 512;
    options.orders_per_day = 0;
    sim_ = std::make_unique<factorysim::Server>(options);
    EXPECT_TRUE(sim_->Start());
    client_ = std::make_unique<factory::Client>(sim_->base_url(), std::chrono::seconds(5));

    std::filesystem::create_directories(box_ / "runtime/logs");
    std::filesystem::create_directories(box_ / "runtime/tmp");
    logger_ = std::make_unique<logging::Logger>(box_ / "runtime/logs");
    download::ManagerOptions manager_options;
    manager_options.tasks_dir = box_ / "runtime/tmp";
    manager_ = download::NewManager(2, *logger_, manager_options);
    EXPECT_TRUE(testing::WaitFor([&] { return manager_->IsReady(); }));

    config_.Set("download_dir", (box_ / "downloads").string());
    config_.Set("factory_url", sim_->base_url());
    config_.Set("download_day", Day(0));
    EXPECT_TRUE(tokens_.saveLoginToken(sim_->IssueToken(factorysim::kDemoUser)));
    for (int d = -6; d <= 2; ++d) sim_->SetOrders(Day(d), {});
  }

  ~IntakeFixture() override {
    // A cycle may sit in the manager's Wait: the stop reaches it once the
    // manager has stopped too.
    if (intake_) intake_->RequestStop();
    manager_->Stop();
    intake_.reset();
  }

  /// An intake on the fake clock whose timer starts its first cycle at once
  /// (once the manager is there) and then waits `cycle_period` between cycles;
  /// a failed fetch does not pause.
  Intake& MakeIntake(std::chrono::milliseconds cycle_period = std::chrono::hours(1),
                     std::chrono::milliseconds startup_period = std::chrono::milliseconds(0)) {
    IntakeDeps deps{
        .config = config_,
        .client = *client_,
        .logger = *logger_,
        .manager = [this]() -> std::shared_ptr<download::Manager> {
          return manager_present_ ? manager_ : nullptr;
        },
        .login_token = [this] { return tokens_.getLoginToken(); },
        .check_login =
            [this] {
              checkInitialLoginStatus(
                  tokens_, *client_, *logger_,
                  {.set_manager_token =
                       [this](const std::string& t) { manager_->SetLoginToken(t); },
                   .set_status_title = {}});
            },
        .root = box_.path(),
        .clock = clock_,
        .on_downloads_ended =
            [this](const CycleSummary& s) {
              platform::MutexLock lock(mu_);
              summaries_.push_back(s);
            },
    };
    intake_ = std::make_unique<Intake>(
        std::move(deps), IntakeOptions{.startup_period = startup_period,
                                       .cycle_period = cycle_period,
                                       .failure_pause = std::chrono::milliseconds(0)});
    return *intake_;
  }

  /// start_time and end_time of every order-list request so far.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> Windows() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : sim_->Requests()) {
      if (r.path != factory::kOrderListPath) continue;
      const auto body = nlohmann::json::parse(r.body);
      out.emplace_back(body.at("start_time"), body.at("end_time"));
    }
    return out;
  }

  [[nodiscard]] std::size_t OrderListCalls() const {
    std::size_t n = 0;
    for (const auto& r : sim_->Requests()) n += r.path == factory::kOrderListPath ? 1 : 0;
    return n;
  }

  [[nodiscard]] std::vector<CycleSummary> Summaries() {
    platform::MutexLock lock(mu_);
    return summaries_;
  }

  /// Every log line written so far.
  std::string Log() {
    logger_->Flush();
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(box_ / "runtime/logs")) {
      all += testing::ReadFile(entry.path());
    }
    return all;
  }

  static std::size_t Count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
  }

  /// download_day as written in config.json ("" when not written).
  std::string StoredDay() {
    const auto file = nlohmann::json::parse(testing::ReadFile(box_ / "config.json"));
    return file.value("download_day", "");
  }

  testing::Sandbox box_;
  support::ConfigStore config_;
  TokenStore tokens_;
  std::unique_ptr<factorysim::Server> sim_;
  std::unique_ptr<factory::Client> client_;
  std::unique_ptr<logging::Logger> logger_;
  std::shared_ptr<download::Manager> manager_;
  std::atomic<bool> manager_present_{true};
  const support::TimePoint noon_ = support::LocalMidnight(kToday) + std::chrono::hours(12);
  const std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>(noon_);
  platform::Mutex mu_;
  std::vector<CycleSummary> summaries_ GUARDED_BY(mu_);
  std::unique_ptr<Intake> intake_;
};

}  // namespace quorvel::intake
