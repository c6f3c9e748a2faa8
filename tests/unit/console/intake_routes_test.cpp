// /api/intake and /api/sync-now over a real intake, a real download manager and
// the factory simulator.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "console_fixture.h"
#include "download/manager.h"
#include "intake/intake.h"
#include "support/time_format.h"

namespace quorvel::console {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Pairs the console fixture with an intake that is built but neither started nor attached. A test
// picks both moments itself, by setting intake_ and by calling Start, so the states before, during
// and after a cycle can be told apart.
class IntakeRoutesTest : public ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    download::ManagerOptions options;
    options.tasks_dir = support::TmpDir(box_.path());
    downloads_ = download::NewManager(1, *logger_, options);
    ASSERT_TRUE(testing::WaitFor([&] { return downloads_->IsReady(); }));
    config_.Set("download_dir", (box_ / "downloads").string());
    config_.Set("download_day", today_);
    // The manager and the token are handed over as callables that run when the intake asks, so a
    // token stored later in a test still counts. The first cycle is due after 1 ms and the next
    // after an hour, so a further cycle within a test comes from a request and not from the timer.
    real_intake_ = std::make_unique<intake::Intake>(
        intake::IntakeDeps{.config = config_,
                           .client = *client_,
                           .logger = *logger_,
                           .manager = [this] { return downloads_; },
                           .login_token = [this] { return tokens_->getLoginToken(); },
                           .check_login = {},
                           .root = box_.path(),
                           .clock = {},
                           .on_downloads_ended = {}},
        intake::IntakeOptions{.startup_period = 1ms, .cycle_period = 1h, .failure_pause = 1ms});
  }
  void TearDown() override {
    // A cycle can be sitting in the manager's Wait, so the manager is stopped between the intake's
    // stop request and its final Stop. The base comes last, because the intake works with the
    // fixture's config, client and logger.
    real_intake_->RequestStop();
    downloads_->Stop();
    real_intake_->Stop();
    ConsoleTest::TearDown();
  }

  /// Both endpoints are for the console's own page scripts, which send this header.
  json Call(const std::string& method, const std::string& path) {
    const httplib::Headers headers{{"X-Requested-With", "XMLHttpRequest"}};
    auto res = method == "POST" ? http_->Post(path, headers, "", "application/json")
                                : http_->Get(path, headers);
    // EXPECT, since ASSERT needs a function returning void; without a response the caller gets a
    // null json.
    EXPECT_TRUE(res) << path;
    if (!res) return {};
    // Refusals such as a missing login also come as 200, told apart by an "error" member.
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    return json::parse(res->body);
  }
  json SyncNow() { return Call("POST", "/api/sync-now"); }
  json State() { return Call("GET", "/api/intake"); }

  [[nodiscard]] std::size_t OrderListCalls() const {
    std::size_t n = 0;
    for (const auto& r : sim_.Requests()) n += r.path == factory::kOrderListPath ? 1 : 0;
    return n;
  }

  // Read once, so download_day and the expected JSON name the same day even if midnight passes in
  // between.
  const std::string today_ = support::FormatDate(support::Clock::now());
  std::shared_ptr<download::Manager> downloads_;
  std::unique_ptr<intake::Intake> real_intake_;
};

// Each step removes the obstacle that the answer before it named: no intake, then no login, then a
// manager that is not ready.
TEST_F(IntakeRoutesTest, AnswersBeforeTheIntakeCycles) {
  StartConsole();  // a console without an intake
  EXPECT_EQ(State(), json({{"error", "系统初始化中，请稍后再试..."}}));
  EXPECT_EQ(SyncNow(), json({{"error", "系统初始化中，请稍后再试..."}}));
  console_->Stop();

  intake_ = real_intake_.get();
  StartConsole();
  auto res = http_->Get("/api/intake", {{"X-Requested-With", "XMLHttpRequest"}});
  ASSERT_TRUE(res);
  // Compared as text, because comparing parsed objects would not notice a change in member order.
  EXPECT_EQ(res->body,
            R"({"downloadDay":")" + today_ +
                R"(","lastCycleEnd":null,"lastResult":"","nextDue":null,"running":false})");
  EXPECT_EQ(SyncNow(), json({{"error", "当前客户端未登录，无法同步"}}));
  testing::WriteFile(token_file(), sim_.IssueToken(factorysim::kDemoUser));
  EXPECT_EQ(SyncNow(), json({{"error", "下载管理器未准备好，请稍后再试"}}));  // timer not started
}

TEST_F(IntakeRoutesTest, SyncNowStartsOrQueuesUnderTheOneWaitingRule) {
  // The first cycle holds in the manager's Wait while its package stalls.
  // One line today and none on the other days the later cycles fetch.
  auto line = sim_.OrdersFor(today_).front();
  const auto today = support::LocalDate(support::Clock::now());
  // Day arithmetic on sys_days crosses month ends: on 2026-03-01 this empties 02-27, 02-28, 03-01
  // and 03-02. Today is among them, so its one line has to be put back after the loop.
  for (int d = -2; d <= 1; ++d) {
    const auto day = support::FormatDate(
        std::chrono::year_month_day{std::chrono::sys_days(today) + std::chrono::days(d)});
    sim_.SetOrders(day, {});
  }
  sim_.SetOrders(today_, {line});
  sim_.SetFault(factorysim::Fault::kStallMidBody);
  testing::WriteFile(token_file(), sim_.IssueToken(factorysim::kDemoUser));
  intake_ = real_intake_.get();
  StartConsole();
  real_intake_->Start();
  // An idle intake would answer that it has started, as the end of this test shows, so the cycle
  // must be seen running before the queueing answers are asked for.
  ASSERT_TRUE(testing::WaitFor([&] { return State().value("running", false); }));

  EXPECT_EQ(SyncNow(), json({{"message", "正在同步，本轮结束后立即再同步一次"}}));
  EXPECT_EQ(SyncNow(), json({{"message", "正在同步，已有一次同步在等待"}}));
  sim_.ClearFaults();
  // The second request found the waiting place taken and added nothing: one running cycle plus one
  // queued makes two, not three.
  ASSERT_TRUE(testing::WaitFor([&] { return real_intake_->cycles_run() == 2; }));
  EXPECT_EQ(OrderListCalls(), 2u);

  const json state = State();
  EXPECT_EQ(state.at("running"), false);
  EXPECT_EQ(state.at("lastResult"), "同步完成，没有新订单");
  for (const char* key : {"lastCycleEnd", "nextDue"}) {
    ASSERT_TRUE(state.at(key).is_string()) << key;
    EXPECT_TRUE(support::ParseRFC3339(state.at(key).get<std::string>())) << state.at(key);
  }

  EXPECT_EQ(SyncNow(), json({{"message", "已开始同步"}}));
  ASSERT_TRUE(testing::WaitFor([&] { return OrderListCalls() == 3; }));
  EXPECT_TRUE(Logged("INFO", "手动开始同步"));
}

TEST_F(IntakeRoutesTest, ALoginStartsTheFirstCycleAtOnce) {
  intake_ = real_intake_.get();
  StartConsole();
  real_intake_->Start();
  // Logged out, the first cycle ends before asking anything; the next tick is an hour away.
  ASSERT_TRUE(testing::WaitFor([&] { return real_intake_->cycles_run() == 1; }));
  EXPECT_EQ(State().at("lastResult"), "未检测到有效登录凭证");
  EXPECT_EQ(OrderListCalls(), 0u);

  auto res = http_->Post("/do-login", {{"X-Requested-With", "XMLHttpRequest"}},
                         R"({"username":"demo","password":"demo123"})", "application/json");
  ASSERT_TRUE(res);
  // A rejected login has HTTP status 200 too, so the code in the body decides.
  EXPECT_EQ(json::parse(res->body).at("code"), 200);
  ASSERT_TRUE(testing::WaitFor([&] { return OrderListCalls() == 1; }));
}

}  // namespace
}  // namespace quorvel::console
