/*
 * Checks over HTTP how the console tells apart a stored login that holds, one the factory system
 * refuses and one it gives no verdict on, and what logging in and out leave behind. The token file
 * is the state shared with the console: a test writes it directly or has /do-login write it. A
 * simulator fault or raw reply then sets the factory's side of the answer. The effects are read
 * back from the token file, the manager, the tray title and the log, since a reply alone would not
 * show a change left half done.
 */
#include <nlohmann/json.hpp>

#include "console_fixture.h"
#include "support/version.h"

namespace quorvel::console {
namespace {

using nlohmann::json;

class LoginRoutesTest : public ConsoleTest {
 protected:
  // Sends the body untouched, so malformed JSON can be posted as well. Status 200 is expected for
  // failed logins too, as the code member carries the outcome. Without a response the result is a
  // null json, on which at() throws and so fails the test.
  json PostLogin(const std::string& body) {
    auto res = http_->Post("/do-login", body, "application/json");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    return json::parse(res->body);
  }
  void StoreToken(const std::string& token) { testing::WriteFile(token_file(), token); }
};

TEST_F(LoginRoutesTest, CheckLoginReportsTheStoredTokensAccount) {
  StartConsole();
  auto res = http_->Get("/check-login");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(json::parse(res->body), json({{"error", "未登录"}}));
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");

  // Stored while the console is already running: the login is looked up per request, not once at
  // the start.
  StoreToken(sim_.IssueToken(factorysim::kDemoUser));
  res = http_->Get("/check-login");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), json({{"user", "demo"}}));

  // The factory system's verdict: logged out.
  sim_.SetFault(factorysim::Fault::kExpiredToken);
  res = http_->Get("/check-login");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(json::parse(res->body), json({{"error", "未登录"}}));

  // No verdict (a gateway's page, a server error in JSON): not "logged out".
  sim_.ClearFaults();
  sim_.SetFault(factorysim::Fault::kHtmlErrorPage);
  // Round 0 meets the gateway's HTML page. The end of the body swaps that for a JSON reply with
  // status 500, which round 1 then meets.
  for (int round = 0; round < 2; ++round) {
    res = http_->Get("/check-login");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(json::parse(res->body), json({{"error", "暂时无法验证登录状态"}}));
    sim_.ClearFaults();
    sim_.SetRawReply(std::string(factory::kCheckLoginPath), 500, "application/json",
                     R"({"code":500,"msg":"服务器内部错误"})");
  }
}

TEST_F(LoginRoutesTest, LoginPageShowsTheFormOrTheAccount) {
  StartConsole();
  auto form = http_->Get("/login");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200);
  EXPECT_EQ(form->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(form->body.find("name=\"username\""), std::string::npos);
  EXPECT_NE(form->body.find("placeholder=\"请输入密码\""), std::string::npos);
  EXPECT_EQ(form->body.find("当前登录账号："), std::string::npos);
  // The shared shell: menu, version, and the downloads page's script on every page.
  EXPECT_NE(form->body.find("<title>Quorvel Desk</title>"), std::string::npos);
  EXPECT_NE(form->body.find("版本号：" + std::string(support::kProgramVersion)), std::string::npos);
  EXPECT_NE(form->body.find("/static/console/downloads.js"), std::string::npos);
  // The script is shared by the pages, the table it serves is not.
  EXPECT_EQ(form->body.find("qv-download-table"), std::string::npos);

  // A name made of markup shows the escaping: <b> must arrive as &lt;b&gt; and the slash as
  // &#x2F;, or the name would turn into elements of the page.
  sim_.AddAccount("<b>Ann & Co</b>", "pw");
  StoreToken(sim_.IssueToken("<b>Ann & Co</b>"));
  auto account = http_->Get("/login");
  ASSERT_TRUE(account);
  EXPECT_NE(
      account->body.find(
          "当前登录账号：<span id=\"qv-user-name\">&lt;b&gt;Ann &amp; Co&lt;&#x2F;b&gt;</span>"),
      std::string::npos);
  EXPECT_EQ(account->body.find("name=\"username\""), std::string::npos);
}

TEST_F(LoginRoutesTest, LoginPageFallsBackToTheFormWhenTheCheckFailsOrNamesNobody) {
  StartConsole();
  StoreToken("stale");
  sim_.SetFault(factorysim::Fault::kExpiredToken);  // decodes, no name
  auto res = http_->Get("/login");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("name=\"username\""), std::string::npos);

  // Both halves of this test show the form; this marker is what separates them. It stays away when
  // the factory system has refused the token.
  EXPECT_EQ(res->body.find("qv-login-unknown"), std::string::npos);

  // No verdict: the form, with word that the stored login stands.
  sim_.ClearFaults();
  sim_.SetFault(factorysim::Fault::kNonJsonBody);
  res = http_->Get("/login");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("name=\"username\""), std::string::npos);
  EXPECT_NE(res->body.find("qv-login-unknown"), std::string::npos);
  EXPECT_NE(
      LogText().find("\tINFO\t暂时无法验证登录状态\t{\"error\": \"解析响应失败: json: parse error"),
      std::string::npos)
      << LogText();
}

TEST_F(LoginRoutesTest, PagesRedirectToSettingsUntilAFactoryIsConfigured) {
  factory_url_.Set("");
  StartConsole();
  // With a valid token stored, the empty factory address is the one reason left for the redirect.
  StoreToken(sim_.IssueToken(factorysim::kDemoUser));
  for (const char* path : {"/login", "/downloads"}) {
    auto res = http_->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 302) << path;
    EXPECT_EQ(res->get_header_value("Location"), "/settings") << path;
  }
}

TEST_F(LoginRoutesTest, DoLoginRejectsBodiesThatDoNotDecode) {
  StartConsole();
  // In turn: nothing at all, no JSON, a number where a string belongs, and an array where an
  // object belongs.
  for (const char* body : {"", "not json", R"({"username": 5, "password": "x"})", "[1]"}) {
    EXPECT_EQ(PostLogin(body), json({{"code", 100}, {"msg", "请求参数错误"}})) << body;
  }
  // Such a body is turned down before the factory system hears of it.
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST_F(LoginRoutesTest, DoLoginPassesTheFactorysRejectionOn) {
  StartConsole();
  const json reply = PostLogin(R"({"username":"demo","password":"wrong"})");
  EXPECT_NE(reply.at("code"), 200);
  EXPECT_FALSE(reply.at("msg").get<std::string>().empty());
  EXPECT_EQ(reply.at("data"), json({{"token", ""}, {"user_info", {{"id", 0}, {"username", ""}}}}));
  EXPECT_EQ(reply.size(), 3U);
  // The rejection carries an empty token, which must not be stored as if it were a login.
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  // "unset" is what the manager holds until it is told a token; a logout would have left an empty
  // string.
  EXPECT_EQ(manager_->token(), "unset");
}

TEST_F(LoginRoutesTest, DoLoginStoresTheTokenAndTellsManagerTrayAndLog) {
  StartConsole();
  // Member names match in any letter case.
  const json reply = PostLogin(R"({"UserName":"demo","PASSWORD":"demo123","extra":1})");
  // Compared whole, which also pins that the token itself is not sent to the page.
  EXPECT_EQ(reply, json({{"code", 200}, {"msg", "登录成功"}, {"name", "demo"}}));
  const std::string token = testing::ReadFile(token_file());
  EXPECT_TRUE(sim_.IsTokenValid(token));
  EXPECT_EQ(manager_->token(), token);
  EXPECT_EQ(tray_title(), "demo 已登录");
  EXPECT_TRUE(Logged("INFO", "用户登录成功", {{"user", {{"id", 1001}, {"username", "demo"}}}}))
      << LogText();
}

TEST_F(LoginRoutesTest, DoLoginReportsFailuresAsCode100) {
  StartConsole();
  sim_.SetFault(factorysim::Fault::kNonJsonBody);
  json reply = PostLogin(R"({"username":"demo","password":"demo123"})");
  EXPECT_EQ(reply.at("code"), 100);
  EXPECT_NE(reply.at("msg").get<std::string>().find("解析响应失败"), std::string::npos);

  sim_.ClearFaults();
  // A non-empty directory in the token file's place makes saving fail even for a user whom file
  // permissions do not stop.
  std::filesystem::create_directories(token_file() / "in-the-way");
  reply = PostLogin(R"({"username":"demo","password":"demo123"})");
  EXPECT_EQ(reply, json({{"code", 100}, {"msg", "保存token失败"}}));
  EXPECT_TRUE(Logged("ERROR", "保存token失败"));
  // A login that could not be stored is not announced.
  EXPECT_EQ(tray_title(), "未登录");
}

TEST_F(LoginRoutesTest, DoLogoutCallsTheFactoryAndForgetsTheToken) {
  StartConsole();
  // Without a token file the factory system is still told, with an empty token.
  auto res = http_->Post("/do-logout");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), json({{"message", "退出登录成功"}}));
  // ASSERT, because the next line indexes the first request.
  ASSERT_EQ(sim_.Requests().size(), 1U);
  EXPECT_EQ(sim_.Requests()[0].path, "/client/user/logout");

  ASSERT_EQ(PostLogin(R"({"username":"demo","password":"demo123"})").at("code"), 200);
  res = http_->Post("/do-logout");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), json({{"message", "退出登录成功"}}));
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  EXPECT_EQ(manager_->token(), "");
  EXPECT_EQ(tray_title(), "未登录");
  EXPECT_TRUE(Logged("INFO", "用户手动退出登录"));
}

TEST_F(LoginRoutesTest, AFailedLogoutKeepsEverything) {
  StartConsole();
  ASSERT_EQ(PostLogin(R"({"username":"demo","password":"demo123"})").at("code"), 200);
  const std::string token = testing::ReadFile(token_file());
  // Set after the login, which would otherwise meet the fault itself.
  sim_.SetFault(factorysim::Fault::kHtmlErrorPage);
  auto res = http_->Post("/do-logout");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const json reply = json::parse(res->body);
  ASSERT_TRUE(reply.contains("error"));
  EXPECT_EQ(reply.size(), 1U);
  // With the token gone, the logout could not be repeated for it, so a failure leaves file,
  // manager and tray as they were.
  EXPECT_EQ(testing::ReadFile(token_file()), token);
  EXPECT_EQ(manager_->token(), token);
  EXPECT_EQ(tray_title(), "demo 已登录");
}

}  // namespace
}  // namespace quorvel::console
