// An unattended week: a factory system that answers the login check with server
// errors for a while must not log the workshop out, and the orders keep coming.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "factory/client.h"
#include "intake_fixture.h"
#include "testing/testing.h"

namespace quorvel::intake {
namespace {

class IntakeLoginHiccupTest : public IntakeFixture {
 protected:
  [[nodiscard]] std::size_t LoginCalls() const {
    std::size_t n = 0;
    for (const auto& r : sim_->Requests()) n += r.path == factory::kLoginPath ? 1 : 0;
    return n;
  }
};

TEST_F(IntakeLoginHiccupTest, ServerErrorsForTenCyclesKeepTheLoginAndTheNextLineBecomesATask) {
  const std::string token = tokens_.getLoginToken();
  ASSERT_FALSE(token.empty());
  sim_->SetRawReply(std::string(factory::kCheckLoginPath), 500, "application/json",
                    R"({"code":500,"msg":"服务器内部错误"})");
  Intake& intake = MakeIntake();
  for (int cycle = 0; cycle < 10; ++cycle) intake.processOrders();
  EXPECT_EQ(testing::ReadFile(tokens_.file()), token);
  EXPECT_EQ(Count(Log(), "\tERROR\t初始验证登录状态失败\t"), 10U);
  EXPECT_FALSE(tokens_.loginLost());

  // The factory heals and a new order line arrives: it becomes a task with the
  // stored login, and nobody had to log in again.
  sim_->ClearRawReplies();
  sim_->SetOrders(Day(0), {Line(7001, "A100")});
  intake.processOrders();
  const auto task = manager_->GetTask(sim_->down_url() + "/" + Day(0) + "/A100__1_1.zip");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->Status, download::kStatusDone) << task->ErrorMsg;
  EXPECT_EQ(testing::ReadFile(tokens_.file()), token);
  EXPECT_EQ(LoginCalls(), 0U);
  // The finished download was reported with the stored login.
  ASSERT_EQ(sim_->DownLogs().size(), 1U);
  EXPECT_EQ(sim_->DownLogs().front().token, token);

  // The factory's verdict still logs out: the cycle after it asks nothing more.
  sim_->SetRawReply(std::string(factory::kCheckLoginPath), 200, "application/json",
                    R"({"code":401,"msg":"登录已过期，请重新登录"})");
  intake.processOrders();
  EXPECT_EQ(testing::ReadFile(tokens_.file()), "");
  EXPECT_TRUE(tokens_.loginLost());
  EXPECT_EQ(Count(Log(), "\tWARN\t登录状态验证失败，未登录\t"), 1U);
  sim_->ClearRequests();
  intake.processOrders();
  EXPECT_TRUE(sim_->Requests().empty());
}

// What the service watchdog asks: the wait for the next cycle is healthy idling;
// a step that hangs (here the login check) is not, once it has gone on too long.
TEST_F(IntakeLoginHiccupTest, AHungStepStopsProgressAndTheIdleWaitDoesNot) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  IntakeDeps deps{
      .config = config_,
      .client = *client_,
      .logger = *logger_,
      .manager = [this]() -> std::shared_ptr<download::Manager> { return manager_; },
      .login_token = [this] { return tokens_.getLoginToken(); },
      .check_login =
          [&] {
            std::unique_lock lock(mu);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
          },
      .root = box_.path(),
      .clock = clock_,
  };
  intake_ =
      std::make_unique<Intake>(std::move(deps), IntakeOptions{.startup_period = 0ms,
                                                              .cycle_period = std::chrono::hours(1),
                                                              .failure_pause = 0ms});
  EXPECT_TRUE(intake_->MakingProgress(10min));  // not started yet
  intake_->Start();
  ASSERT_TRUE(testing::WaitFor([&] {
    std::lock_guard lock(mu);
    return entered;
  }));
  EXPECT_TRUE(intake_->MakingProgress(10min));
  clock_->Advance(11min);
  EXPECT_FALSE(intake_->MakingProgress(10min));  // the check hangs

  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(
      testing::WaitFor([&] { return intake_->cycles_run() == 1 && clock_->waiting() > 0; }));
  // Forty minutes into the hour's wait for the next cycle: idle, and healthy.
  clock_->Advance(40min);
  EXPECT_TRUE(intake_->MakingProgress(10min));
  intake_->Stop();
  EXPECT_FALSE(intake_->MakingProgress(10min));  // the timer has ended
}

}  // namespace
}  // namespace quorvel::intake
