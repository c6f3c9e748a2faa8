#include "intake/intake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "download/manager.h"
#include "factory/client.h"
#include "factory_sim.h"
#include "intake/customer_folder.h"
#include "intake/token_store.h"
#include "intake_fixture.h"
#include "logging/logger.h"
#include "platform/utf8_path.h"
#include "support/config_store.h"
#include "support/time_format.h"
#include "testing/testing.h"

namespace quorvel::intake {
namespace {

namespace fs = std::filesystem;

/// A UTF-8 name as a path, on Windows too (a narrow string is read in the ANSI
/// code page there).
fs::path U8(std::string_view utf8) { return platform::PathFromUtf8(utf8); }

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;
using namespace std::chrono_literals;

class IntakeCycleTest : public IntakeFixture {};

TEST_F(IntakeCycleTest, TurnsNewLinesIntoTasksWithFoldersAddressFilesAndDownloads) {
  auto pickup_line = Line(7002, "A100", 2);
  pickup_line.take_takaddress = sim_->PickupPoints().front().key;
  const auto duplicate = Line(7003, "A100", 1);  // same address as the first line
  sim_->SetOrders(Day(0), {Line(7001, "A100", 1), pickup_line, duplicate, Line(7004, "B200", 1)});

  MakeIntake().processOrders();

  const fs::path folder_a = box_ / "downloads" / "2026-03-09" / U8("王芳-13800000000-A100-1");
  const fs::path folder_b = box_ / "downloads" / "2026-03-09" / U8("王芳-13800000000-B200-1");
  const auto tasks = manager_->GetAllTasks();
  ASSERT_EQ(tasks.size(), 3u);
  for (const auto& t : tasks) EXPECT_EQ(t.Status, download::kStatusDone) << t.URL << t.ErrorMsg;

  const std::string url = sim_->down_url() + "/" + Day(0) + "/A100__1_2.zip";
  auto task = manager_->GetTask(url);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->SavePath, platform::Utf8FromPath(folder_a));
  EXPECT_EQ(task->FactoryDomain, sim_->base_url());
  EXPECT_EQ(task->OrderInfo,
            (download::OrderInfo{"A100", 1, Day(0), "2026-03-09", "王芳", "13800000000", "小明",
                                 pickup_line.take_takaddress, "西湖店"}));
  EXPECT_EQ(task->ProductInfo,
            (download::ProductInfo{7002, "相册", "10寸", 2, "A100__1_2.zip", "文三路1号"}));

  // One address file per folder, written by the folder's first line: the first
  // line of A100 has no pickup point, so the customer's address stays.
  EXPECT_EQ(testing::ReadFile(folder_a / U8("邮寄地址.txt")),
            "宝宝姓名：小明\n妈妈手机：13800000000\n客户地址：浙江省 杭州市 西湖区 文三路1号\n");
  for (const auto& f : sim_->PackageFiles("B200__1_1.zip")) {
    EXPECT_EQ(testing::ReadFile(folder_b / U8(f.path)), f.data) << f.path;
  }
  EXPECT_EQ(sim_->DownLogs().size(), 3u);
  EXPECT_EQ(Count(Log(), "添加下载任务"), 3u);
  EXPECT_EQ(StoredDay(), Day(1));

  // The next cycle sees the same lines again and adds nothing.
  config_.Set("download_day", Day(0));
  intake_->processOrders();
  EXPECT_EQ(manager_->GetAllTasks().size(), 3u);
  EXPECT_EQ(Count(Log(), "添加下载任务"), 3u);
}

TEST_F(IntakeCycleTest, PickupPointFillsTheAddressFileOfItsFolder) {
  auto line = Line(7101, "C300", 1);
  const auto point = sim_->PickupPoints().front();
  line.take_takaddress = point.key;
  sim_->SetOrders(Day(0), {line});
  MakeIntake().processOrders();
  EXPECT_EQ(
      testing::ReadFile(box_ / U8("downloads/2026-03-09/王芳-13800000000-C300-1/邮寄地址.txt")),
      "宝宝姓名：" + point.address_name + "\n妈妈手机：" + point.address_phone + "\n客户地址：" +
          point.address_sheng + " " + point.address_shi + " " + point.address_qu + " " +
          point.address + "\n");
}

TEST_F(IntakeCycleTest, WalksTheDateWindowOneDayPerCycleUntilTomorrow) {
  config_.Set("download_day", Day(-3));
  auto& intake = MakeIntake();
  for (int i = 0; i < 6; ++i) intake.processOrders();
  const std::vector<std::pair<std::string, std::string>> expected{
      {Day(-3), Day(-3)}, {Day(-2), Day(-2)}, {Day(-1), Day(-1)},
      {Day(0), Day(0)},   {Day(-2), Day(1)},  {Day(-2), Day(1)}};
  EXPECT_EQ(Windows(), expected);
  EXPECT_EQ(config_.GetString("download_day"), Day(1));

  // After midnight the new today is fetched alone and the day moves on again.
  clock_->Set(support::LocalMidnight(year_month_day{sys_days(kToday) + days(1)}) + 1min);
  intake.processOrders();
  EXPECT_EQ(Windows().back(), std::make_pair(Day(1), Day(1)));
  EXPECT_EQ(StoredDay(), Day(2));
}

TEST_F(IntakeCycleTest, EmptyOrMalformedDownloadDayMeansToday) {
  auto& intake = MakeIntake();
  config_.Set("download_day", "");
  intake.processOrders();
  EXPECT_EQ(Windows().back(), std::make_pair(Day(0), Day(0)));
  EXPECT_EQ(StoredDay(), Day(1));

  // A malformed day that survives failing cycles is reported once, not every cycle.
  config_.Set("download_day", "2026/3/1");
  sim_->SetFault(factorysim::Fault::kTakeAddressArray);
  intake.processOrders();
  intake.processOrders();
  EXPECT_EQ(Count(Log(), "下载日期格式无效"), 1u);
  EXPECT_EQ(Windows().back(), std::make_pair(Day(0), Day(0)));
  sim_->ClearFaults();
  intake.processOrders();
  EXPECT_EQ(StoredDay(), Day(1));
}

TEST_F(IntakeCycleTest, FarFutureDayNeverMoves) {
  config_.Set("download_day", Day(30));
  auto& intake = MakeIntake();
  intake.processOrders();
  intake.processOrders();
  EXPECT_EQ(Windows().back(), std::make_pair(Day(-2), Day(30)));
  EXPECT_EQ(Windows().size(), 2u);
  EXPECT_EQ(config_.GetString("download_day"), Day(30));
  EXPECT_FALSE(fs::exists(box_ / "config.json"));  // nothing to write
}

TEST_F(IntakeCycleTest, FailedFetchesLogAndKeepTheDay) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string logged;
  };
  const Case cases[] = {
      {"rejected token", [&] { sim_->SetFault(factorysim::Fault::kExpiredToken); },
       R"("message": {"code":401)"},
      {"reply not json", [&] { sim_->SetFault(factorysim::Fault::kNonJsonBody); },
       "获取订单列表失败"},
      {"factory down", [&] { client_->SetBaseURL("http://127.0.0.1:1"); }, "获取订单列表失败"},
      {"no download folder", [&] { config_.Set("download_dir", ""); }, "下载目录未配置"},
  };
  auto& intake = MakeIntake();
  sim_->SetOrders(Day(0), {Line(7201, "D400", 1)});
  for (const auto& c : cases) {
    const auto logged_before = Log().size();
    c.arrange();
    intake.processOrders();
    EXPECT_NE(Log().find(c.logged, logged_before), std::string::npos) << c.name;
    EXPECT_EQ(config_.GetString("download_day"), Day(0)) << c.name;
    EXPECT_TRUE(manager_->GetAllTasks().empty()) << c.name;
    sim_->ClearFaults();
    client_->SetBaseURL(sim_->base_url());
    config_.Set("download_dir", (box_ / "downloads").string());
    ASSERT_TRUE(tokens_.saveLoginToken(sim_->IssueToken(factorysim::kDemoUser)));
  }
  // The same lines are taken once the factory system answers again.
  intake.processOrders();
  EXPECT_EQ(manager_->GetAllTasks().size(), 1u);
  EXPECT_EQ(config_.GetString("download_day"), Day(1));
}

TEST_F(IntakeCycleTest, NoTokenMakesNoRequest) {
  ASSERT_TRUE(tokens_.saveLoginToken(""));
  MakeIntake().processOrders();
  EXPECT_TRUE(sim_->Requests().empty());
  EXPECT_EQ(config_.GetString("download_day"), Day(0));
}

TEST_F(IntakeCycleTest, HostileNamesStayInsideTheDownloadFolder) {
  auto climbing = Line(7301, "E500", 1);
  climbing.referreddate = "../../..";
  auto odd = Line(7302, "E501", 1);
  odd.wname = R"(a/b\c:d*e?f"g<h>i|j {Id})";
  sim_->SetOrders(Day(0), {climbing, odd});
  config_.Set("download_dir", "relative-downloads");

  MakeIntake().processOrders();

  const fs::path base = box_ / "relative-downloads";
  EXPECT_TRUE(fs::is_regular_file(base / U8("__/__/__/王芳-13800000000-E500-1/邮寄地址.txt")));
  EXPECT_TRUE(fs::is_regular_file(
      base / U8("2026-03-09/a/b/c_d_e_f_g_h_i_j_7302-13800000000-E501-1/邮寄地址.txt")));
  EXPECT_NE(Log().find("客户目录越出下载目录"), std::string::npos);
  for (const auto& t : manager_->GetAllTasks()) {
    EXPECT_EQ(t.Status, download::kStatusDone) << t.URL << t.ErrorMsg;
    EXPECT_TRUE(t.SavePath.starts_with(platform::Utf8FromPath(base / ""))) << t.SavePath;
  }
  // Nothing but the download folder and the program's own files in the root.
  for (const auto& entry : fs::directory_iterator(box_.path())) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "relative-downloads" || name == "runtime" || name == "config.json") << name;
  }
}

TEST_F(IntakeCycleTest, AControlCharacterInANameNeverCutsTheCustomerFolder) {
  using namespace std::string_literals;
  // The text before the NUL names another customer's folder.
  auto hostile = Line(7311, "E510", 1);
  hostile.wname = "王芳\0李四"s;
  hostile.wphone = "138\n0000";
  sim_->SetOrders(Day(0), {hostile});
  config_.Set("download_dir", "dl");
  config_.Set("customer_folder_rule", "{Wname}{Wphone}");

  MakeIntake().processOrders();

  const fs::path base = box_ / "dl";
  ASSERT_EQ(manager_->GetAllTasks().size(), 1U);
  const auto task = manager_->GetAllTasks().front();
  EXPECT_EQ(task.Status, download::kStatusDone) << task.ErrorMsg;
  EXPECT_EQ(task.SavePath, platform::Utf8FromPath(base / U8("王芳_李四138_0000")));
  EXPECT_TRUE(fs::is_regular_file(base / U8("王芳_李四138_0000/邮寄地址.txt")));
  EXPECT_FALSE(fs::exists(base / U8("王芳")));
}

TEST_F(IntakeCycleTest, FolderThatCannotBeMadeStillQueuesTheTask) {
  testing::WriteFile(box_ / "blocked", "a file where the download folder should be");
  config_.Set("download_dir", (box_ / "blocked").string());
  sim_->SetOrders(Day(0), {Line(7501, "G700", 1)});
  MakeIntake().processOrders();
  EXPECT_NE(Log().find("创建客户目录失败"), std::string::npos);
  const auto tasks = manager_->GetAllTasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks.front().Status, download::kStatusError);  // kept for the hourly retry
}

TEST_F(IntakeCycleTest, DayChangedWhileWaitingIsKept) {
  sim_->SetOrders(Day(0), {Line(7401, "F600", 1)});
  sim_->SetFault(factorysim::Fault::kStallMidBody);
  auto& intake = MakeIntake();
  std::jthread cycle([&] { intake.processOrders(); });
  ASSERT_TRUE(testing::WaitFor([&] { return !manager_->GetAllTasks().empty(); }));
  config_.Set("download_day", "2026-01-01");  // the settings page saves a new date
  sim_->ClearFaults();
  cycle.join();
  EXPECT_EQ(manager_->GetAllTasks().front().Status, download::kStatusDone);
  EXPECT_EQ(config_.GetString("download_day"), "2026-01-01");
}

TEST_F(IntakeCycleTest, StopWhileDownloadsRunKeepsTheDay) {
  sim_->SetOrders(Day(0), {Line(7601, "H800", 1)});
  sim_->SetFault(factorysim::Fault::kStallMidBody);
  auto& intake = MakeIntake();
  intake.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return !manager_->GetAllTasks().empty(); }));
  // The cycle sits in the manager's Wait: the intake's stop takes effect once the
  // manager is stopped too, and the cut-short cycle does not move the day on.
  intake.RequestStop();
  manager_->Stop();
  intake.Stop();
  EXPECT_EQ(config_.GetString("download_day"), Day(0));
}

TEST_F(IntakeCycleTest, TimerWaitsForTheManagerThenCyclesAndStopsAtOnce) {
  manager_present_ = false;
  config_.Set("download_day", Day(30));  // every cycle fetches, none moves the day
  auto& intake = MakeIntake(20ms, 5ms);
  intake.Start();
  ASSERT_TRUE(clock_->AdvanceAndSettle(5ms));
  ASSERT_TRUE(clock_->AdvanceAndSettle(5ms));
  EXPECT_EQ(Count(Log(), "下载管理器未准备好"), 2u);
  EXPECT_TRUE(Windows().empty());

  // The first tick that finds the manager ready runs a cycle, then one per period.
  manager_present_ = true;
  ASSERT_TRUE(clock_->AdvanceAndSettle(5ms));
  EXPECT_EQ(Windows().size(), 1u);
  ASSERT_TRUE(clock_->AdvanceAndSettle(20ms));
  EXPECT_EQ(Windows().size(), 2u);
  ASSERT_TRUE(clock_->AdvanceAndSettle(20ms));
  EXPECT_EQ(Windows().size(), 3u);
  intake.Stop();
  EXPECT_EQ(intake.cycles_run(), 3);
  EXPECT_EQ(Windows().size(), 3u);

  // With the real clock and its five-minute period, Stop must not wait for the next tick.
  Intake slow(IntakeDeps{config_,
                         *client_,
                         *logger_,
                         [this] { return manager_; },
                         [this] { return tokens_.getLoginToken(); },
                         {},
                         box_.path(),
                         {}},
              IntakeOptions{});
  slow.Start();
  slow.Stop();
  EXPECT_EQ(slow.cycles_run(), 0);
}

// A task list that cannot be saved (on Windows a scanner holding tasks.json is
// enough) holds the cycle's tasks in memory only: the day must not move on past
// them. Once the file can be written the next cycle fetches the same day again.
TEST_F(IntakeCycleTest, ASaveThatFailsKeepsTheDayAndTheNextCycleFetchesItAgain) {
  const fs::path tasks_file = box_ / "runtime/tmp/tasks.json";
  testing::WriteFile(tasks_file / "inside", "x");  // a folder in its place refuses the rename
  sim_->SetOrders(Day(0), {Line(7701, "J900", 1)});
  auto& intake = MakeIntake();
  intake.processOrders();
  ASSERT_EQ(manager_->GetAllTasks().size(), 1u);
  EXPECT_EQ(config_.GetString("download_day"), Day(0));
  EXPECT_NE(Log().find("任务列表保存失败，下载日期不变"), std::string::npos);
  EXPECT_NE(intake.State().last_result.find("任务列表保存失败"), std::string::npos)
      << intake.State().last_result;

  fs::remove_all(tasks_file);
  intake.processOrders();
  const std::vector<std::pair<std::string, std::string>> same_day{{Day(0), Day(0)},
                                                                  {Day(0), Day(0)}};
  EXPECT_EQ(Windows(), same_day);
  EXPECT_EQ(StoredDay(), Day(1));
  EXPECT_NE(testing::ReadFile(tasks_file).find("J900"), std::string::npos);
}

// The hourly sweep's retries of failed packages may take longer than a period
// (here they stall for as long as the test runs): the next cycle still comes on
// time, and the new lines of each cycle are downloaded meanwhile.
TEST_F(IntakeCycleTest, RetriesOfFailedTasksNeverHoldBackACycle) {
  factorysim::Options stalling_options;
  stalling_options.days = 1;
  stalling_options.first_day = Day(0);
  factorysim::Server stalling(stalling_options);
  ASSERT_TRUE(stalling.Start());
  const auto manager_clock = std::make_shared<testing::FakeClock>(noon_);
  manager_->Stop();
  download::ManagerOptions options;
  options.tasks_dir = box_ / "runtime/tmp";
  options.clock = manager_clock;
  manager_ = download::NewManager(2, *logger_, options);
  ASSERT_TRUE(testing::WaitFor([&] { return manager_->IsReady(); }));

  // Three packages fail; by the time the sweep retries them, their server
  // stalls every body half way.
  stalling.SetFault(factorysim::Fault::kPackageNotFound);
  std::vector<std::string> failed;
  for (const auto& line : stalling.OrdersFor(Day(0))) {
    if (failed.size() == 3) break;
    download::Task task;
    task.URL = stalling.package_url(line);
    task.SavePath = platform::Utf8FromPath(box_ / "retried" / std::to_string(failed.size()));
    task.ProductInfo.FileName = factorysim::Server::PackageFileName(line);
    manager_->AddTask(task);
    failed.push_back(task.URL);
  }
  ASSERT_EQ(failed.size(), 3u);
  ASSERT_TRUE(manager_->Wait());
  stalling.ClearFaults();
  stalling.SetFault(factorysim::Fault::kStallMidBody);
  ASSERT_TRUE(manager_clock->AdvanceAndSettle(std::chrono::hours(1)));
  const auto unfinished = [&] {
    int n = 0;
    for (const auto& url : failed) n += manager_->GetTask(url)->Status != download::kStatusDone;
    return n;
  };
  const auto stalled = [&] {
    for (const auto& url : failed) {
      if (manager_->GetTask(url)->Status == download::kStatusDownloading) return true;
    }
    return false;
  };
  ASSERT_TRUE(testing::WaitFor(stalled));

  sim_->SetOrders(Day(0), {Line(7801, "K100", 1)});
  auto& intake = MakeIntake(std::chrono::hours(1));
  intake.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return intake.cycles_run() == 1; }))
      << "the first cycle is still waiting behind the retries";
  const auto added = manager_->GetAllTasks().front();
  EXPECT_EQ(added.OrderInfo.OrderId, "K100");
  EXPECT_EQ(added.Status, download::kStatusDone);
  EXPECT_EQ(StoredDay(), Day(1));

  ASSERT_TRUE(clock_->AdvanceAndSettle(std::chrono::hours(1)));
  EXPECT_EQ(intake.cycles_run(), 2);
  EXPECT_EQ(Windows().back(), std::make_pair(Day(-2), Day(1)));
  EXPECT_EQ(unfinished(), 3) << "the retry backlog outlasted the period";

  intake.RequestStop();
  manager_->Stop();
  intake.Stop();
}

TEST(IntakeScheduleTest, LongCycleIsFollowedAtOnceAndTheRestKeepThePeriod) {
  using std::chrono::seconds;
  const std::chrono::steady_clock::time_point t0{};
  const auto at = [&](int s) { return t0 + seconds(s); };
  struct Case {
    int due, ended, start, next_due;
  };
  const Case cases[] = {
      {300, 20, 300, 600},      // short cycle: wait for the tick
      {300, 300, 300, 600},     // ended on the tick
      {300, 1200, 1200, 1500},  // 20-minute cycle: next one at once, on the old phase after
      {300, 1250, 1250, 1500},
  };
  for (const auto& c : cases) {
    const auto next = ScheduleAfterCycle(at(c.due), at(c.ended), seconds(300));
    EXPECT_EQ(next.start, at(c.start)) << c.ended;
    EXPECT_EQ(next.next_due, at(c.next_due)) << c.ended;
  }
}

}  // namespace
}  // namespace quorvel::intake
