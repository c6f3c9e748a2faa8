// A download manager against the in-process factory simulator, with a fake
// clock, a sandbox root and helpers to read what the manager logged and saved.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "download/manager.h"
#include "factory_sim.h"
#include "logging/logger.h"
#include "platform/utf8_path.h"
#include "testing/fake_clock.h"
#include "testing/log_text.h"
#include "testing/testing.h"

namespace quorvel::download {

/// Every file (not folder) below `dir`, links included.
inline std::vector<std::filesystem::path> FilesUnder(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_directory()) out.push_back(it->path());
  }
  return out;
}
/// A task's folder as it stores it: UTF-8 (a narrow string is read in the ANSI
/// code page on Windows).
inline std::vector<std::filesystem::path> FilesUnder(const std::string& utf8_dir) {
  return FilesUnder(platform::PathFromUtf8(utf8_dir));
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(box_ / "logs");
    logger_ = std::make_unique<logging::Logger>(box_ / "logs");
    factorysim::Options o;
    o.days = 1;
    o.first_day = "2024-05-01";
    o.bytes_per_file = 16 * 1024;
    sim_ = std::make_unique<factorysim::Server>(o);
    ASSERT_TRUE(sim_->Start());
    lines_ = sim_->OrdersFor("2024-05-01");
    ASSERT_GE(lines_.size(), 3U);
  }

  void TearDown() override {
    if (manager_) manager_->Stop();
    manager_.reset();
    sim_->Stop();
  }

  std::filesystem::path TasksDir() const { return box_ / "runtime" / "tmp"; }
  std::filesystem::path TasksFile() const { return TasksDir() / "tasks.json"; }

  Manager& Start(int concurrent = 2) {
    ManagerOptions options;
    options.tasks_dir = TasksDir();
    options.clock = clock_;
    options.http = http_;
    options.worker.disk_reserve = disk_reserve_;
    options.worker.phase_observer = phase_observer_;
    options.worker.free_space = free_space_;
    options.load_observer = load_observer_;
    manager_ = NewManager(concurrent, *logger_, options);
    EXPECT_TRUE(testing::WaitFor([&] { return manager_->IsReady(); }));
    return *manager_;
  }

  /// A task for order line `i` as the order intake builds it.
  Task TaskFor(std::size_t i, const std::string& folder = "") const {
    const auto& line = lines_.at(i);
    Task t;
    t.SavePath = platform::Utf8FromPath(
        box_ / "dl" /
        platform::PathFromUtf8(folder.empty() ? line.wname + "_" + line.order_id : folder));
    t.OrderInfo.OrderId = line.order_id;
    t.OrderInfo.CurrentFC = line.currentfc;
    t.OrderInfo.TargetDate = line.targetdate;
    t.OrderInfo.ReferredDate = line.referreddate;
    t.OrderInfo.CustomerName = line.wname;
    t.ProductInfo.ID = line.id;
    t.ProductInfo.Name = line.itemname;
    t.ProductInfo.Sorting = line.sorting;
    t.ProductInfo.FileName = factorysim::Server::PackageFileName(line);
    t.URL = sim_->package_url(line);
    t.FactoryDomain = sim_->base_url();
    return t;
  }

  /// Moves time on by one sweep period and waits until the sweep has run.
  void RunSweep() { ASSERT_TRUE(clock_->AdvanceAndSettle(ManagerOptions{}.sweep_period)); }

  Task Get(const std::string& url) const {
    auto t = manager_->GetTask(url);
    EXPECT_TRUE(t) << url;
    return t ? *t : Task{};
  }

  /// Every log line written so far.
  std::string Log() const { return testing::LogText(*logger_); }

  testing::Sandbox box_;
  std::unique_ptr<logging::Logger> logger_;
  std::unique_ptr<factorysim::Server> sim_;
  std::vector<factorysim::OrderLine> lines_;
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  /// The manager's HTTP settings; change before Start().
  HttpSettings http_;
  /// Space the manager leaves free; none, so tests do not depend on the host's disk.
  std::uint64_t disk_reserve_ = 0;
  /// Called as a worker's task enters each phase; set before Start().
  std::function<void(const std::string&, Phase)> phase_observer_;
  /// The customer folders' free space as the manager sees it; empty: the real one.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space_;
  /// Sees every task the loader reads; set before Start().
  std::function<void(const Task&)> load_observer_;
  std::shared_ptr<Manager> manager_;
};

}  // namespace quorvel::download
