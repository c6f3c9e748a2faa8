// GET /health for monitors outside the browser, and the banner every page shows
// after the factory system rejected the stored login.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "console/settings_routes.h"
#include "console_fixture.h"
#include "download/manager.h"
#include "intake/intake.h"
#include "intake/token_store.h"
#include "support/time_format.h"

namespace quorvel::console {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Fills in the customer, phone, address, order number and disk path so that the privacy check has
// real values to look for in the health reply.
download::Task MakeTask(std::string url, std::string status) {
  download::Task t;
  t.URL = std::move(url);
  t.Status = std::move(status);
  t.OrderInfo.OrderId = "O-77";
  t.OrderInfo.CustomerName = "王芳";
  t.OrderInfo.CustomerPhone = "13800000000";
  t.OrderInfo.TakeAddress = "文三路1号";
  t.SavePath = "/data/王芳";
  return t;
}

// Reads /health as an outside monitor would, while logins and pages go through the fixture's http_
// client. Its two helpers move the stored login between accepted and rejected.
class HealthTest : public ConsoleTest {
 protected:
  /// As a monitor asks: no page-script header, no cookie.
  httplib::Result Health(const httplib::Headers& headers = {}) {
    // A new client for each call, so no header or cookie set on http_ can help the request
    // through.
    httplib::Client plain("127.0.0.1", console_->port());
    return plain.Get("/health", headers);
  }
  // The HTTP status is 200 whatever the verdict; a monitor has to read the "status" field to learn
  // of "degraded" or "error".
  json HealthJson() {
    auto res = Health();
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    return json::parse(res->body);
  }
  // Logs in through the console's own route, which needs StartConsole first. A failed ASSERT here
  // leaves only this helper, and the calling test goes on.
  void Login() {
    auto res =
        http_->Post("/do-login", R"({"username":"demo","password":"demo123"})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(json::parse(res->body).at("code"), 200);
  }
  /// The login check of the tray and the intake, after the factory's verdict.
  void LoseTheLogin() {
    // The fault makes the simulated factory refuse the token, and the login check then records the
    // loss that /health and the banner report. It is cleared afterwards so that a later Login can
    // succeed.
    sim_.SetFault(factorysim::Fault::kExpiredToken);
    EXPECT_EQ(intake::checkInitialLoginStatus(*tokens_, *client_, *logger_, {}),
              intake::LoginStatus::kRejected);
    sim_.ClearFaults();
  }
};

TEST_F(HealthTest, AnswersMonitorsWithCountsAndStatesOnly) {
  // Four tasks, one in each state. Queued must be 2, the waiting and the downloading one; failed
  // must be 1; the finished one is in neither number.
  manager_->Put(MakeTask("http://pkg/a.zip", "待下载"));
  manager_->Put(MakeTask("http://pkg/b.zip", "下载中"));
  manager_->Put(MakeTask("http://pkg/c.zip", "错误"));
  manager_->Put(MakeTask("http://pkg/d.zip", "下载完成"));
  StartConsole();
  Login();
  // Taken after Login, so that the token now in use can be searched for in the reply.
  const std::string token = tokens_->getLoginToken();

  auto res = Health();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  const json body = json::parse(res->body);
  // Comparing the whole object means that any key added to the reply fails here until it is
  // listed, which guards against details slipping out to unauthenticated callers.
  EXPECT_EQ(body, json({{"status", "ok"},
                        {"version", std::string(kVersion)},
                        {"logged_in", true},
                        {"last_intake", nullptr},
                        {"queued", 2},
                        {"failed", 1}}));
  // Nothing of a customer, the account, the login or the disk.
  for (const std::string& secret :
       {std::string("王芳"), std::string("13800000000"), std::string("文三路"), std::string("O-77"),
        std::string("pkg/"), std::string("/data"), std::string("demo"), token}) {
    EXPECT_EQ(res->body.find(secret), std::string::npos) << secret;
  }

  // The guard's Host check still holds: a page of another site that reached us
  // through a name of the loopback address is refused.
  res = Health({{"Host", "evil.example:" + std::to_string(console_->port())}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // Only reading: other methods are the page scripts' business.
  httplib::Client plain("127.0.0.1", console_->port());
  // Sent by a client without the page-script header. The same client may GET this path, so the
  // refusal comes from the method.
  res = plain.Post("/health", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

TEST_F(HealthTest, SaysDegradedOrErrorWithTheReason) {
  // The hooks capture these flags by reference, so the test can change the console's view between
  // two requests without restarting it.
  bool disk_low = false;
  bool progress = true;
  disk_low_ = [&] { return disk_low; };
  making_progress_ = [&] { return progress; };
  StartConsole();
  Login();
  EXPECT_EQ(HealthJson().at("status"), "ok");

  // Each condition is undone before the next is set, so every verdict has a single cause: low disk
  // space only degrades, a stalled intake or an absent manager is an error.
  disk_low = true;
  EXPECT_EQ(HealthJson().at("status"), "degraded");
  disk_low = false;
  progress = false;  // a hung intake, as the service watchdog sees it
  EXPECT_EQ(HealthJson().at("status"), "error");
  progress = true;
  manager_present_ = false;  // the task list is not loaded yet
  EXPECT_EQ(HealthJson().at("status"), "error");
  manager_present_ = true;

  // A lost login degrades and also turns logged_in to false. It comes last because, unlike the
  // flags, it is not reset here.
  LoseTheLogin();
  const json body = HealthJson();
  EXPECT_EQ(body.at("status"), "degraded");
  EXPECT_EQ(body.at("logged_in"), false);
}

TEST_F(HealthTest, LastIntakeIsItsEndAndAFailedOneDegrades) {
  download::ManagerOptions options;
  options.tasks_dir = support::TmpDir(box_.path());
  std::shared_ptr<download::Manager> downloads = download::NewManager(1, *logger_, options);
  // The intake is handed this manager, so the test waits until it reports ready instead of racing
  // its start.
  ASSERT_TRUE(testing::WaitFor([&] { return downloads->IsReady(); }));
  config_.Set("download_dir", (box_ / "downloads").string());
  intake::Intake cycles({.config = config_,
                         .client = *client_,
                         .logger = *logger_,
                         .manager = [&] { return downloads; },
                         .login_token = [this] { return tokens_->getLoginToken(); },
                         .check_login = {},
                         .root = box_.path(),
                         .clock = {},
                         .on_downloads_ended = {}},
                        intake::IntakeOptions{.failure_pause = 1ms});
  // The fixture only borrows a pointer to this local object, which is valid until the test body
  // returns.
  intake_ = &cycles;
  StartConsole();
  Login();
  // Runs a whole cycle before returning, so the next health reply must already show its end.
  cycles.processOrders();
  json body = HealthJson();
  EXPECT_EQ(body.at("status"), "ok");
  // The time must parse as RFC 3339 and lie within the last minute, which is as close as a test
  // can pin a clock it doesn't control.
  const auto end = support::ParseRFC3339(body.at("last_intake").get<std::string>());
  ASSERT_TRUE(end.has_value()) << body;
  EXPECT_LT(support::Clock::now() - *end, 60s);

  sim_.SetFault(factorysim::Fault::kServerError);  // the order list fails
  cycles.processOrders();
  EXPECT_EQ(HealthJson().at("status"), "degraded");
  sim_.ClearFaults();
  // One good cycle is enough to clear the degraded state; the earlier failure doesn't linger.
  cycles.processOrders();
  EXPECT_EQ(HealthJson().at("status"), "ok");
  downloads->Stop();
}

TEST_F(HealthTest, EveryPageShowsTheLostLoginBannerUntilALoginSucceeds) {
  // The settings page is built outside the console's table, with the same state.
  const SettingsRoutes settings =
      MakeSettingsRoutes({.config = config_,
                          .factory_url = factory_url_,
                          .client = *client_,
                          .logger = *logger_,
                          .update_auto_start = {},
                          .make_probe_client = {},
                          .login_lost = [this] { return tokens_->loginLost(); }});
  // Set before StartConsole, so that the settings page is in place when the console comes up.
  routes_.settings = settings.settings;
  StartConsole();
  Login();
  const std::string banner = "id=\"qv-login-lost\"";
  // The banner must be missing first, otherwise finding it later would prove nothing about the
  // lost login.
  for (const char* page : {"/login", "/downloads"}) {
    auto res = http_->Get(page);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.find(banner), std::string::npos) << page;
  }
  LoseTheLogin();
  for (const char* page : {"/login", "/downloads", "/settings"}) {
    auto res = http_->Get(page);
    ASSERT_TRUE(res);
    // The position of the banner is the starting point of the two searches below, so a login link
    // or message earlier in the page can't satisfy them.
    const auto at = res->body.find(banner);
    ASSERT_NE(at, std::string::npos) << page;
    EXPECT_NE(res->body.find("登录已失效，请重新登录", at), std::string::npos) << page;
    EXPECT_NE(res->body.find("<a href=\"/login\">", at), std::string::npos) << page;
  }
  // A fresh login must take the banner away again in the running console, without a restart.
  Login();
  for (const char* page : {"/login", "/downloads"}) {
    auto res = http_->Get(page);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.find(banner), std::string::npos) << page;
  }
}

}  // namespace
}  // namespace quorvel::console
