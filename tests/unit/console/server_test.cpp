#include <nlohmann/json.hpp>

#include "console_fixture.h"

namespace quorvel::console {
namespace {

using ServerTest = ConsoleTest;

TEST_F(ServerTest, StoresItsPortAndStartsTheIntakeOnceServing) {
  StartConsole();
  EXPECT_GT(console_->port(), 0);
  EXPECT_EQ(config_.GetInt("web_port"), console_->port());
  const auto written = nlohmann::json::parse(testing::ReadFile(box_ / "config.json"));
  EXPECT_EQ(written.at("web_port"), console_->port());
  EXPECT_EQ(intake_started_, 1);
  EXPECT_EQ(console_->LoginUrl(), Origin() + "/login");
  EXPECT_TRUE(Logged("INFO", "Web服务器已启动", {{"port", console_->port()}}));
  // An orderly stop is no serving error.
  console_->Stop();
  EXPECT_FALSE(Logged("ERROR", "Web服务器错误"));
}

TEST_F(ServerTest, ASecondStartGetsItsOwnPortAndRecordsIt) {
  StartConsole();
  auto first = std::move(console_);
  StartConsole();
  EXPECT_NE(first->port(), console_->port());
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(box_ / "config.json")).at("web_port"),
            console_->port());
}

TEST_F(ServerTest, RoutesEveryMethodOfAnyRoutesAndAnswersTheRestWithNotFound) {
  std::vector<std::string> reached;
  std::mutex mu;
  auto record = [&](std::string name) {
    return [&, name](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      reached.push_back(name + " " + req.method + (req.matches.size() > 1 ? " " + req.matches[1].str() : ""));
      res.set_content("ok", "text/plain");
    };
  };
  extra_.do_update = record("doUpdate");
  extra_.check_update = record("checkUpdate");
  extra_.logs_date = record("logs");
  StartConsole();

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/", 404, "404 page not found"},
      {"POST", "/login", 404, "404 page not found"},
      {"GET", "/do-login", 404, "404 page not found"},
      {"DELETE", "/api/downloads", 404, "404 page not found"},
      {"GET", "/static", 404, "404 page not found"},
      {"PUT", "/api/doUpdate", 200, "ok"},
      {"DELETE", "/api/checkUpdate", 200, "ok"},
      {"GET", "/logs/2026-12-01", 200, "ok"},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    auto res = http_->send(req);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
    if (c.status == 404) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(reached, (std::vector<std::string>{"doUpdate PUT", "checkUpdate DELETE",
                                               "logs GET 2026-12-01"}));
}

TEST_F(ServerTest, AFailingHandlerAnswers500WithAnEmptyBodyAndServingGoesOn) {
  extra_.do_update = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("half", "application/json");
    throw std::runtime_error("updater missing");
  };
  StartConsole();
  for (const char* path : {"/api/doUpdate", "/settings"}) {  // a throwing and an absent handler
    auto res = http_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 500) << path;
    EXPECT_EQ(res->body, "") << path;
  }
  auto after = http_->Get("/check-login");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
}

TEST_F(ServerTest, RefusesForeignHostsAndCrossSiteCallsButNotPagesLinkedFromElsewhere) {
  extra_.check_update = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  };
  StartConsole();
  const std::string port = std::to_string(console_->port());
  struct Case {
    std::string method, path;
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "/check-login", {{"Host", "evil.example:" + port}}, 403},
      {"GET", "/login", {{"Host", "127.0.0.1:1"}}, 403},
      {"GET", "/check-login", {{"Host", "localhost:" + port}}, 401},
      {"POST", "/do-logout", {{"Origin", "http://evil.example"}}, 403},
      {"GET", "/api/downloads", {{"Origin", "http://localhost:" + port}}, 200},
      {"GET", "/api/downloads", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"GET", "/api/open-path", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"GET", "/api/checkUpdate", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"GET", "/downloads", {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 200},
      {"GET", "/static/icon.ico", {{"Sec-Fetch-Site", "cross-site"}}, 200},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    auto res = http_->send(req);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << " " << c.headers.begin()->second;
  }
}

TEST_F(ServerTest, EveryReplyCarriesTheStandardHeaders) {
  StartConsole();
  for (const char* path : {"/login", "/api/downloads", "/nowhere", "/static/layui/layui.js"}) {
    auto res = http_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "SAMEORIGIN") << path;
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'self'"),
              std::string::npos)
        << path;
  }
}

TEST_F(ServerTest, ServesBuiltInFilesWithTheirTypesAndRanges) {
  StartConsole();
  struct Case {
    std::string path, type;
  };
  const std::vector<Case> cases = {
      {"/static/layui/css/layui.css", "text/css; charset=utf-8"},
      {"/static/layui/layui.js", "text/javascript; charset=utf-8"},
      {"/static/jquery/jquery-3.6.0.min.js", "text/javascript; charset=utf-8"},
      {"/static/layui/font/iconfont.woff2", "font/woff2"},
      {"/static/icon.ico", "image/vnd.microsoft.icon"},
  };
  for (const auto& c : cases) {
    auto res = http_->Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    EXPECT_FALSE(res->body.empty()) << c.path;
  }
  auto whole = http_->Get("/static/icon.ico");
  auto part = http_->Get("/static/icon.ico", {{"Range", "bytes=2-5"}});
  ASSERT_TRUE(whole && part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, whole->body.substr(2, 4));
  EXPECT_EQ(whole->body.substr(0, 4), std::string("\0\0\1\0", 4));  // an icon file
}

TEST_F(ServerTest, NeverServesTemplatesOrListsFoldersAndLogsOnlyMissingFiles) {
  StartConsole();
  for (const char* path : {"/static/templates/layout.mustache", "/static/templatesX",
                           "/static/layui", "/static/layui/", "/static/"}) {
    auto res = http_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "") << path;
  }
  EXPECT_FALSE(Logged("ERROR", "Static file not found"));

  for (const char* path : {"/static/nothing.js", "/static/layui/../templates/layout.mustache"}) {
    auto missing = http_->Get(path);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "");
  }
  EXPECT_TRUE(Logged("ERROR", "Static file not found", {{"path", "assets/nothing.js"}}));
  EXPECT_NE(LogText().find("\"error\": \"open assets/nothing.js: file does not exist\""),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::console
