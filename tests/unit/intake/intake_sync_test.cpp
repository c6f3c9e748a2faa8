// The intake's state as the console shows it, cycles asked for at once, and the
// summary of what a cycle downloaded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/manager.h"
#include "factory/client.h"
#include "factory_sim.h"
#include "intake/intake.h"
#include "intake/token_store.h"
#include "intake_fixture.h"
#include "logging/logger.h"
#include "support/config_store.h"
#include "support/time_format.h"
#include "testing/testing.h"

namespace quorvel::intake {
namespace {

using namespace std::chrono_literals;

// Drives the intake through its timer, through SyncNow and by direct processOrders calls, and
// checks what State and the downloads-ended callback report. The fixture's fake clock moves only
// when a test advances it, so due times are exact and no tick comes by itself. Timer tests poll
// cycles_run or the task list before they read anything, because those cycles run beside the test.
// Where a cycle must be caught in the middle, a stalled package body holds it until the faults are
// cleared.
class IntakeSyncTest : public IntakeFixture {};

TEST_F(IntakeSyncTest, StateTellsTheLastCycleAndWhenTheNextIsDue) {
  auto& intake = MakeIntake();
  IntakeState state = intake.State();
  EXPECT_EQ(state.download_day, Day(0));
  EXPECT_FALSE(state.last_cycle_end);
  EXPECT_EQ(state.last_result, "");
  EXPECT_FALSE(state.next_due);  // the timer has not started
  EXPECT_FALSE(state.running);

  intake.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return intake.cycles_run() == 1; }));
  state = intake.State();
  EXPECT_EQ(state.download_day, Day(1));  // the pass moved the day on
  EXPECT_EQ(state.last_cycle_end, noon_);
  EXPECT_EQ(state.last_result, "同步完成，没有新订单");
  // The clock still stands at noon, so the default period of one hour gives 13:00.
  EXPECT_EQ(state.next_due, noon_ + 1h);
  EXPECT_FALSE(state.running);

  // An empty or unreadable day is shown as the today the cycle would use.
  config_.Set("download_day", "");
  EXPECT_EQ(intake.State().download_day, Day(0));

  intake.Stop();
  EXPECT_FALSE(intake.State().next_due);
}

TEST_F(IntakeSyncTest, SyncNowStartsACycleAtOnceInsteadOfAtTheNextTick) {
  auto& intake = MakeIntake();
  EXPECT_EQ(intake.SyncNow(), SyncAnswer::kNotReady);  // no timer yet
  intake.Start();
  // SyncNow answers kStarted only when no cycle is running; without this wait the loop's first
  // request could get kQueued instead.
  ASSERT_TRUE(testing::WaitFor([&] { return intake.cycles_run() == 1; }));
  ASSERT_EQ(OrderListCalls(), 1u);

  // The next tick is an hour away: only the request can start these cycles.
  for (int i = 2; i <= 3; ++i) {
    EXPECT_EQ(intake.SyncNow(), SyncAnswer::kStarted);
    ASSERT_TRUE(testing::WaitFor([&] { return intake.cycles_run() == i; })) << i;
    // A cycle sends one order-list request, so after the second cycle the count is 2 and after the
    // third it is 3.
    EXPECT_EQ(OrderListCalls(), static_cast<std::size_t>(i));
  }
  intake.Stop();
  EXPECT_EQ(intake.SyncNow(), SyncAnswer::kNotReady);
}

TEST_F(IntakeSyncTest, SyncNowDuringTheStartUpWaitStartsTheFirstCycleOnceTheManagerIsReady) {
  manager_present_ = false;
  // The start-up wait of an hour never runs out on the standing clock, so the timer cannot start
  // the first cycle by itself.
  auto& intake = MakeIntake(1h, 1h);
  intake.Start();
  EXPECT_EQ(intake.SyncNow(), SyncAnswer::kNotReady);
  EXPECT_EQ(OrderListCalls(), 0u);

  manager_present_ = true;
  EXPECT_EQ(intake.SyncNow(), SyncAnswer::kStarted);
  ASSERT_TRUE(testing::WaitFor([&] { return OrderListCalls() == 1; }));
  ASSERT_TRUE(testing::WaitFor([&] { return intake.State().next_due.has_value(); }));
}

TEST_F(IntakeSyncTest, AtMostOneCycleWaitsBehindARunningOne) {
  // The running cycle holds in the manager's Wait while its package stalls.
  sim_->SetOrders(Day(0), {Line(9001, "S100")});
  // The fault must be in place before Start, or the package could finish before the test looks.
  sim_->SetFault(factorysim::Fault::kStallMidBody);
  auto& intake = MakeIntake();
  intake.Start();
  // A listed task proves the cycle is past its fetch; with the body stalled it cannot end, so the
  // running state below holds still.
  ASSERT_TRUE(testing::WaitFor([&] { return !manager_->GetAllTasks().empty(); }));
  EXPECT_TRUE(intake.State().running);

  EXPECT_EQ(intake.SyncNow(), SyncAnswer::kQueued);
  EXPECT_EQ(intake.SyncNow(), SyncAnswer::kAlreadyWaiting);
  sim_->ClearFaults();
  // The waiting cycle follows at once, and only that one.
  ASSERT_TRUE(testing::WaitFor([&] { return intake.cycles_run() == 2; }));
  // One request from the held cycle and one from the queued one; a third would mean the second
  // SyncNow had queued a cycle as well.
  EXPECT_EQ(OrderListCalls(), 2u);
  EXPECT_FALSE(intake.State().running);
  EXPECT_EQ(intake.SyncNow(), SyncAnswer::kStarted);
  ASSERT_TRUE(testing::WaitFor([&] { return intake.cycles_run() == 3; }));
}

TEST_F(IntakeSyncTest, ATickThatFellDueDuringTheCycleIsTheOneThatWaits) {
  sim_->SetOrders(Day(0), {Line(9101, "T100")});
  sim_->SetFault(factorysim::Fault::kStallMidBody);
  auto& intake = MakeIntake(20ms);
  intake.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return !manager_->GetAllTasks().empty(); }));
  ASSERT_TRUE(intake.State().running);
  EXPECT_EQ(intake.State().next_due, noon_ + 20ms);
  // While the cycle runs, the next tick is shown as due now once it has passed.
  clock_->Advance(25ms);
  // The clock reads noon + 25 ms, so the missed tick at noon + 20 ms is shown as now, not as a
  // time in the past.
  EXPECT_EQ(intake.State().next_due, clock_->Now());
  // The missed tick already takes the single waiting place, so the request adds no cycle.
  EXPECT_EQ(intake.SyncNow(), SyncAnswer::kAlreadyWaiting);
  sim_->ClearFaults();
  ASSERT_TRUE(testing::WaitFor([&] { return intake.cycles_run() >= 2; }));
}

TEST_F(IntakeSyncTest, ACycleReportsWhatItsOwnPackagesDidOnce) {
  const auto good_a = Line(9201, "U100");
  const auto good_b = Line(9202, "U200");
  const auto missing = Line(9203, "U300");
  sim_->SetOrders(Day(0), {good_a, good_b, missing});
  const std::string missing_path =
      "/packages/" + Day(0) + "/" + factorysim::Server::PackageFileName(missing);
  // Only this package's path gets the 404, so the other two lines still download.
  sim_->SetRawReply(missing_path, 404, "text/plain", "gone");
  auto& intake = MakeIntake();

  // Called directly, the cycle runs on the test's own thread and its downloads have ended on
  // return, so nothing needs polling.
  intake.processOrders();
  ASSERT_EQ(Summaries().size(), 1u);
  EXPECT_EQ(Summaries()[0].finished, 2);
  EXPECT_EQ(Summaries()[0].failed, 1);
  EXPECT_EQ(intake.State().last_result, "同步完成，新增 3 个任务，已下载 2 个订单包，1 个下载失败");

  // The same lines again: nothing new, nothing to tell.
  config_.Set("download_day", Day(0));
  // The failed package's line counts as known too: its task is still in the manager, so no task is
  // added and the callback stays silent.
  intake.processOrders();
  EXPECT_EQ(Summaries().size(), 1u);
  EXPECT_EQ(intake.State().last_result, "同步完成，没有新订单");
}

TEST_F(IntakeSyncTest, AFailedCycleSaysWhyAndTellsNoSummary) {
  // `arrange` breaks one thing, and `result` is how last_result must begin; a trailing ": " marks
  // the cases where a cause has to follow.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string result;
  };
  const Case cases[] = {
      {"logged out", [&] { ASSERT_TRUE(tokens_.saveLoginToken("")); }, "未检测到有效登录凭证"},
      {"rejected token", [&] { sim_->SetFault(factorysim::Fault::kExpiredToken); },
       "获取订单列表失败: "},
      {"factory down", [&] { client_->SetBaseURL("http://127.0.0.1:1"); }, "获取订单列表失败: "},
      {"no download folder", [&] { config_.Set("download_dir", ""); }, "下载目录未配置"},
  };
  // With an order on offer, a case that failed to stop the cycle would download it and leave a
  // summary, which the last check would catch.
  sim_->SetOrders(Day(0), {Line(9301, "V100")});
  auto& intake = MakeIntake();
  for (const auto& c : cases) {
    c.arrange();
    intake.processOrders();
    const auto state = intake.State();
    EXPECT_TRUE(state.last_result.starts_with(c.result)) << c.name << ": " << state.last_result;
    if (c.result.ends_with(": ")) {
      EXPECT_GT(state.last_result.size(), c.result.size()) << c.name;  // the cause follows
    }
    EXPECT_EQ(state.last_cycle_end, noon_) << c.name;
    // Everything a case may have broken is restored each round, so that the next one fails for its
    // own reason alone.
    sim_->ClearFaults();
    client_->SetBaseURL(sim_->base_url());
    config_.Set("download_dir", (box_ / "downloads").string());
    ASSERT_TRUE(tokens_.saveLoginToken(sim_->IssueToken(factorysim::kDemoUser)));
  }
  EXPECT_TRUE(Summaries().empty());
}

}  // namespace
}  // namespace quorvel::intake
