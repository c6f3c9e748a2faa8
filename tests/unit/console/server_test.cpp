/*
 * Checks the console's server: its port and its stopping, the matching of routes, the guard in
 * front of them, the standard headers and the built-in files. Tests that need handlers of their
 * own put them into routes_ before StartConsole and then look at status and body. ExpectedRoutes
 * is the list shared by the guard tests: two of them send its requests with and without the launch
 * key, and a third holds it against RouteTable, so a route added to the table needs a kind here as
 * well. RefusalTest goes one step further and checks that a refused request leaves no trace.
 */
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "console/internal.h"
#include "console/settings_routes.h"
#include "console_fixture.h"

namespace quorvel::console {
namespace {

using ServerTest = ConsoleTest;

TEST_F(ServerTest, StoresItsPortAndStartsTheIntakeOnceServing) {
  StartConsole();
  EXPECT_GT(console_->port(), 0);
  EXPECT_EQ(config_.GetInt("web_port"), console_->port());
  // The file is read back on its own, since a port set in memory alone would pass the check before
  // this one.
  const auto written = nlohmann::json::parse(testing::ReadFile(box_ / "config.json"));
  EXPECT_EQ(written.at("web_port"), console_->port());
  EXPECT_EQ(intake_started_, 1);
  EXPECT_EQ(console_->LoginUrl(), Origin() + "/login");
  EXPECT_TRUE(Logged("INFO", "Web服务器已启动", {{"port", console_->port()}}));
  // An orderly stop is no serving error.
  console_->Stop();
  EXPECT_FALSE(Logged("ERROR", "Web服务器错误"));
}

// The update download streams for as long as its server sends; Stop tells such
// handlers to end instead of waiting for them.
TEST_F(ServerTest, StopEndsAStreamingHandlerThatWatchesTheShutdownToken) {
  // Set on a server thread and polled by the test thread, hence atomic.
  std::atomic<bool> streaming{false};
  routes_.download_update = [this, &streaming](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "text/event-stream",
        [stop = stopping_.get_token(), &streaming](std::size_t, httplib::DataSink& sink) {
          streaming = true;
          // Mutex and condition variable serve as a sleep that can be interrupted: the predicate
          // stays false, so the wait ends through the stop token or after 60 seconds.
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          // Bounded, so a console that never asks still lets the test end.
          cv.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; });
          // done() closes the chunked reply; returning true tells httplib that the provider did
          // not fail.
          sink.done();
          return true;
        });
  };
  StartConsole();
  // Get blocks until the stream ends, so it runs on a thread and a client of its own, with port
  // and key copied in.
  std::jthread client([port = console_->port(), key = KeyHeader()] {
    httplib::Client c("127.0.0.1", port);
    (void)c.Get("/api/downloadUpdate", {key});
  });
  // Stopping before the handler runs would test an idle server and prove nothing about the stream.
  ASSERT_TRUE(testing::WaitFor([&] { return streaming.load(); }));
  std::atomic<bool> stopped{false};
  // Stop runs beside the test, so one that hangs fails the bounded wait below instead of blocking
  // right here. The flag is declared before the thread, whose destructor joins, so it outlives the
  // last write to it.
  std::jthread stopper([&] {
    console_->Stop();
    stopped = true;
  });
  EXPECT_TRUE(testing::WaitFor([&] { return stopped.load(); }));
}

TEST_F(ServerTest, ASecondStartGetsItsOwnPortAndRecordsIt) {
  StartConsole();
  // Kept alive, so that both consoles hold their ports at once. Destroying the first would free
  // its port for the second, and the comparison below would mean nothing. In the file the later
  // start wins.
  auto first = std::move(console_);
  StartConsole();
  EXPECT_NE(first->port(), console_->port());
  EXPECT_EQ(nlohmann::json::parse(testing::ReadFile(box_ / "config.json")).at("web_port"),
            console_->port());
}

TEST_F(ServerTest, RoutesEveryMethodOfAnyRoutesAndAnswersTheRestWithNotFound) {
  std::vector<std::string> reached;
  std::mutex mu;
  // Builds a handler that notes its name, the method and the first captured part of the path. The
  // name is copied because the parameter is gone by the time a request comes; the list and its
  // mutex are referenced and live as long as the test. The lock is there because handlers run on
  // server threads.
  auto record = [&](std::string name) {
    return [&, name](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      // matches[0] is the whole path and matches[1] the first group, if the pattern has one.
      // /logs/2026-12-01 therefore gives "logs GET 2026-12-01", while a route without a group
      // gives just "doUpdate PUT".
      reached.push_back(name + " " + req.method +
                        (req.matches.size() > 1 ? " " + req.matches[1].str() : ""));
      res.set_content("ok", "text/plain");
    };
  };
  routes_.do_update = record("doUpdate");
  routes_.check_update = record("checkUpdate");
  routes_.logs_date = record("logs");
  StartConsole();

  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // A known path with the wrong method gets the same 404 as an unknown one, not a 405. "/" has a
  // line in the route table and still answers with this text.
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
  // The requests go out one after another, so the order is fixed, and the 404 cases have added
  // nothing.
  EXPECT_EQ(reached, (std::vector<std::string>{"doUpdate PUT", "checkUpdate DELETE",
                                               "logs GET 2026-12-01"}));
}

TEST_F(ServerTest, AFailingHandlerAnswers500WithAnEmptyBodyAndServingGoesOn) {
  routes_.do_update = [](const httplib::Request&, httplib::Response& res) {
    // Set before the throw, so the test can see that a body begun by the handler is dropped and
    // not sent along with the 500.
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
  // Nobody is logged in, so 401 is this route's ordinary answer and shows that the server outlived
  // both failures.
  EXPECT_EQ(after->status, 401);
}

/// What each route of the console is, written down apart from the route table:
/// the guard is pinned against this list, not against what the table says.
enum Kind { kOpen, kPage, kEndpoint, kStream };
// The route is a label to compare with the table, while method and path are a request that lands
// on it. Several entries can share a label, as PUT and OPTIONS do for /api/doUpdate.
struct Expected {
  std::string route;  ///< the table's method ("GET", "POST" or "ANY") and pattern
  std::string method, path;
  Kind kind;
};
// "ANY .*" is a line of the table too. What falls through to it counts as an endpoint, so an
// unknown path is guarded as strictly as a known one.
const std::vector<Expected>& ExpectedRoutes() {
  static const std::vector<Expected> routes = {
      {"GET /static/(.*)", "GET", "/static/icon.ico", kOpen},
      {"GET /health", "GET", "/health", kOpen},
      {"GET /sign-in", "GET", "/sign-in", kOpen},
      {"GET /", "GET", "/", kPage},
      {"GET /login", "GET", "/login", kPage},
      {"GET /downloads", "GET", "/downloads", kPage},
      {"GET /settings", "GET", "/settings", kPage},
      {"GET /logs", "GET", "/logs", kPage},
      {"GET /logs/([^/]+)", "GET", "/logs/app", kEndpoint},
      {"GET /check-login", "GET", "/check-login", kEndpoint},
      {"POST /do-login", "POST", "/do-login", kEndpoint},
      {"POST /do-logout", "POST", "/do-logout", kEndpoint},
      {"POST /save-settings", "POST", "/save-settings", kEndpoint},
      {"GET /api/downloads", "GET", "/api/downloads", kEndpoint},
      {"GET /api/export-downloads", "GET", "/api/export-downloads", kEndpoint},
      {"GET /api/retry-download", "GET", "/api/retry-download", kEndpoint},
      {"GET /api/download-del", "GET", "/api/download-del", kEndpoint},
      {"GET /api/open-path", "GET", "/api/open-path", kEndpoint},
      {"GET /api/intake", "GET", "/api/intake", kEndpoint},
      {"POST /api/sync-now", "POST", "/api/sync-now", kEndpoint},
      {"GET /api/disk", "GET", "/api/disk", kEndpoint},
      {"POST /api/sign-in-link", "POST", "/api/sign-in-link", kEndpoint},
      {"ANY /api/checkUpdate", "GET", "/api/checkUpdate", kEndpoint},
      {"ANY /api/closeNotice", "POST", "/api/closeNotice", kEndpoint},
      {"ANY /api/doUpdate", "PUT", "/api/doUpdate", kEndpoint},
      {"ANY /api/doUpdate", "OPTIONS", "/api/doUpdate", kEndpoint},
      {"ANY /api/downloadUpdate", "GET", "/api/downloadUpdate", kStream},
      {"ANY /api/downloadUpdate", "POST", "/api/downloadUpdate", kStream},
      // What no line holds: another method on a page or a file, an unknown
      // path, a method the server routes nowhere.
      {"ANY .*", "POST", "/login", kEndpoint},
      {"ANY .*", "POST", "/static/icon.ico", kEndpoint},
      {"ANY .*", "POST", "/health", kEndpoint},
      {"ANY .*", "GET", "/nowhere", kEndpoint},
      {"ANY .*", "TRACE", "/nowhere", kEndpoint},
  };
  return routes;
}

TEST_F(ServerTest, AnswersEndpointsOnlyForItsOwnPageScripts) {
  auto ok = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  };
  // The values fill the members in order of declaration. A handler left empty would answer 500, as
  // the test of failing handlers shows.
  routes_ = {ok, ok, ok, ok, ok, ok, ok, ok, ok};
  StartConsole();
  const std::string port = std::to_string(console_->port());
  const std::string own = "http://127.0.0.1:" + port;
  const std::pair<std::string, std::string> script{"X-Requested-With", "XMLHttpRequest"};

  // For each way a request can arrive: is it refused for an open route, a
  // page, an endpoint, the update stream?
  struct Arrival {
    std::string name;
    httplib::Headers headers;
    // True means refused. Open routes and pages have to bear links and forms from elsewhere, so
    // they look at less than endpoints do.
    bool open, page, endpoint, stream;
  };
  // An endpoint needs the exact script header and no sign of a foreign origin. The stream does
  // without the header, because a browser's EventSource cannot set one, and leans on the origin
  // and fetch metadata instead: "same-origin" passes, "none" does not. With neither of those
  // present, as from an old engine, the stream still passes. A Host that is not the console's own
  // name and port is refused even on open routes. Host names compare without regard to case, hence
  // LOCALHOST.
  const std::vector<Arrival> arrivals = {
      {"a page script", {script}, false, false, false, false},
      {"a page script, fetch metadata",
       {script, {"Sec-Fetch-Site", "same-origin"}, {"Origin", own}},
       false,
       false,
       false,
       false},
      {"a page script via localhost",
       {script, {"Origin", "http://LOCALHOST:" + port}},
       false,
       false,
       false,
       false},
      {"the event source", {{"Sec-Fetch-Site", "same-origin"}}, false, false, true, false},
      {"an old engine's form or link", {}, false, false, true, false},
      {"a link from another program", {{"Sec-Fetch-Site", "none"}}, false, false, true, true},
      {"another site's script",
       {script, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
       false,
       false,
       true,
       true},
      {"a foreign origin alone",
       {script, {"Origin", "http://evil.example"}},
       false,
       false,
       true,
       true},
      {"a sandboxed frame", {script, {"Origin", "null"}}, false, false, true, true},
      {"a sibling site", {script, {"Sec-Fetch-Site", "same-site"}}, false, false, true, true},
      {"another X-Requested-With", {{"X-Requested-With", "fetch"}}, false, false, true, false},
      {"a foreign host", {script, {"Host", "evil.example:" + port}}, true, true, true, true},
      {"an old port", {script, {"Host", "127.0.0.1:1"}}, true, true, true, true},
  };
  httplib::Client bare("127.0.0.1", console_->port());  // sends only what each case sets
  for (const auto& arrival : arrivals) {
    for (const auto& route : ExpectedRoutes()) {
      httplib::Request req;
      req.method = route.method;
      req.path = route.path;
      req.headers = arrival.headers;
      // With the launch key, so that only these checks can refuse.
      req.headers.insert(KeyHeader());
      auto res = bare.send(req);
      ASSERT_TRUE(res) << route.path;
      // Status and body together mark the guard's refusal. Other answers count as let through,
      // such as the 404 for POST /login or the 400 for TRACE.
      const bool refused = res->status == 403 && res->body == "403 forbidden";
      // Picks the column for the route's kind. For a link from another program, /logs is a page,
      // so no refusal is wanted; /logs/app is an endpoint, so one is.
      const bool want = route.kind == kOpen       ? arrival.open
                        : route.kind == kPage     ? arrival.page
                        : route.kind == kEndpoint ? arrival.endpoint
                                                  : arrival.stream;
      EXPECT_EQ(refused, want) << route.method << " " << route.path << " from " << arrival.name
                               << " (status " << res->status << ")";
    }
  }
}

// The port is open to every account of the machine: past the guard's checks,
// only the launch key or the session gets in, except to the open routes.
TEST_F(ServerTest, WithoutTheKeyOrASessionOnlyTheOpenRoutesAnswer) {
  auto ok = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  };
  routes_ = {ok, ok, ok, ok, ok, ok, ok, ok, ok};
  StartConsole();
  httplib::Client bare("127.0.0.1", console_->port());
  for (const auto& route : ExpectedRoutes()) {
    // A method the server routes nowhere gets its own 400 before any route.
    if (route.method == "TRACE") continue;
    httplib::Request req;
    req.method = route.method;
    req.path = route.path;
    // The script header gets the request past the arrival checks, which leaves the missing key as
    // the one ground for turning it away.
    req.headers = {{"X-Requested-With", "XMLHttpRequest"}};
    auto res = bare.send(req);
    ASSERT_TRUE(res) << route.path;
    // /sign-in is open, but without a live code it has nothing to give.
    const bool closed = route.kind != kOpen || route.path == "/sign-in";
    // Compares two truths, so it fails both ways: when a closed route answers without the key and
    // when an open one asks for it.
    EXPECT_EQ(res->status == 401, closed)
        << route.method << " " << route.path << " answered " << res->status;
    if (closed) {
      // The handlers write "ok", so finding it would mean that a handler's output went out with
      // the 401.
      EXPECT_EQ(res->body.find("ok"), std::string::npos) << route.path;
      // The type follows the reader: a browser window shows the refusal of a page or of /sign-in,
      // a script reads that of an endpoint.
      EXPECT_EQ(res->get_header_value("Content-Type"),
                route.kind == kPage || route.path == "/sign-in" ? "text/html; charset=utf-8"
                                                                : "application/json; charset=utf-8")
          << route.method << " " << route.path;
    }
  }
}

// A route added to the table without a line above would go unpinned.
TEST(RouteTableTest, HoldsExactlyTheRoutesWhoseAnswersArePinned) {
  // Sets, so order does not matter and the entries sharing a label fall together. Equality catches
  // a route missing on either side.
  std::set<std::string> table;
  for (const Route& route : RouteTable()) {
    const char* method = route.method == Method::kGet    ? "GET "
                         : route.method == Method::kPost ? "POST "
                                                         : "ANY ";
    // insert reports false for a label already there, so a line that stands twice in the table
    // fails here instead of vanishing in the set.
    EXPECT_TRUE(table.insert(method + std::string(route.pattern)).second) << route.pattern;
  }
  std::set<std::string> pinned;
  for (const auto& expected : ExpectedRoutes()) pinned.insert(expected.route);
  EXPECT_EQ(table, pinned);
}

/// A console whose folder opener records its calls, with the settings routes
/// and an updater hand-off that counts.
class RefusalTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    std::filesystem::create_directories(box_ / "photos");
#ifndef _WIN32
    std::filesystem::create_directories(box_ / "bin");
    // Kept for TearDown, since PATH belongs to the whole process.
    old_path_ = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    // Put in front of the old value: a lookup of xdg-open by name finds the script below first,
    // while other programs stay within reach.
    setenv("PATH", ((box_ / "bin").string() + ":" + old_path_).c_str(), 1);  // NOLINT
    // The script appends its arguments to "opened", one to a line. That file does not exist until
    // the opener has run, so its existence is the evidence.
    testing::WriteFile(box_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" +
                                                      (box_ / "opened").string() + "\"\n");
    // Without the execute bit the search through PATH would pass the script over.
    std::filesystem::permissions(box_ / "bin" / "xdg-open", std::filesystem::perms(0755));
#endif
  }
  void TearDown() override {
    ServerTest::TearDown();
#ifndef _WIN32
    // Left as it was, PATH would send later tests in this process to this test's folder first.
    setenv("PATH", old_path_.c_str(), 1);  // NOLINT
#endif
  }
  /// Whether the folder opener can be stood in for: on Windows it is
  /// explorer.exe from the system folder, a window of its own.
#ifdef _WIN32
  static constexpr bool kOpenerRecorded = false;
#else
  static constexpr bool kOpenerRecorded = true;
#endif
  std::string old_path_;
};

// Sends the same calls twice, first in ways the guard must refuse and then as the page's own
// script. The first pass must leave files, tasks, manager and simulator untouched; the second
// proves that those checks would have noticed a change.
TEST_F(RefusalTest, ARefusedRequestChangesNothing) {
  config_.Set("factory_url", sim_.base_url());
  ASSERT_TRUE(config_.Write());
  testing::WriteFile(token_file(), "token-of-the-user");
  // One failed and one finished task, so that both the retry and the delete below have something
  // to act on.
  download::Task failed;
  failed.URL = "http://pkg/failed.zip";
  failed.Status = std::string(download::kStatusError);
  download::Task done;
  done.URL = "http://pkg/done.zip";
  done.Status = std::string(download::kStatusDone);
  manager_->Put(failed);
  manager_->Put(done);
  int updates = 0;
  std::atomic<int> hand_offs = 0;
  // The real save handler, so a request that got through would rewrite config.json and the factory
  // address for the checks to find.
  routes_.save_settings = MakeSettingsRoutes({.config = config_,
                                              .factory_url = factory_url_,
                                              .client = *client_,
                                              .logger = *logger_,
                                              .update_auto_start = [&] { ++updates; },
                                              .make_probe_client = {}})
                              .save_settings;
  routes_.do_update = [&](const httplib::Request&, httplib::Response& res) {
    ++hand_offs;
    res.set_content(R"({"code":200,"msg":"更新成功"})", "application/json");
  };
  StartConsole();
  // Taken after StartConsole, which itself writes the port into this file.
  const std::string config_before = testing::ReadFile(box_ / "config.json");
  // From here on, a recorded request can only stem from the calls below.
  sim_.ClearRequests();

  // What a hostile page or link would send: the settings pointed elsewhere, a
  // logout, a login, the task list changed, a folder opened, the update run.
  const std::string form =
      "factory_url=" + httplib::detail::encode_query_param(sim_.base_url() + "/") +
      "&download_dir=" + httplib::detail::encode_query_param((box_ / "x").string()) +
      "&customer_folder_rule=a&download_concurrent=5&auto_start=on";
  const std::string photos = httplib::detail::encode_query_param((box_ / "photos").string());
  struct Call {
    std::string method, path, body, type;
  };
  // In the second pass these run in order on one shared state: the logout comes before the login,
  // and the delete removes the finished task while the failed one stays for the retry.
  const std::vector<Call> calls = {
      {"POST", "/save-settings", form, "application/x-www-form-urlencoded"},
      {"POST", "/do-logout", "", ""},
      {"POST", "/do-login", R"({"username":"demo","password":"demo123"})", "application/json"},
      {"GET", "/api/download-del?url=http%3A%2F%2Fpkg%2Fdone.zip", "", ""},
      {"GET", "/api/retry-download?url=http%3A%2F%2Fpkg%2Ffailed.zip", "", ""},
      {"GET", "/api/open-path?path=" + photos, "", ""},
      {"GET", "/api/doUpdate", "", ""},
  };
  // Four ways to fall short: no script header, a start from outside a page, another site, and the
  // right header with a foreign origin. The last shows that the header alone is not enough. With
  // seven calls that makes 28 refusals.
  const std::vector<httplib::Headers> refused_arrivals = {
      {},
      {{"Sec-Fetch-Site", "none"}},
      {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
      {{"X-Requested-With", "XMLHttpRequest"}, {"Origin", "http://evil.example"}},
  };
  httplib::Client bare("127.0.0.1", console_->port());
  for (const auto& headers : refused_arrivals) {
    for (const auto& call : calls) {
      httplib::Request req;
      req.method = call.method;
      req.path = call.path;
      req.headers = headers;
      req.headers.insert(KeyHeader());  // these checks hold even for the key's holder
      req.body = call.body;
      if (!call.type.empty()) req.set_header("Content-Type", call.type);
      auto res = bare.send(req);
      ASSERT_TRUE(res) << call.path;
      EXPECT_EQ(res->status, 403) << call.path;
    }
  }
  EXPECT_EQ(testing::ReadFile(box_ / "config.json"), config_before);
  EXPECT_EQ(factory_url_.Get(), sim_.base_url());
  EXPECT_EQ(testing::ReadFile(token_file()), "token-of-the-user");
  EXPECT_EQ(manager_->GetAllTasks().size(), 2U);
  EXPECT_EQ(manager_->GetTask(failed.URL)->Status, download::kStatusError);
  EXPECT_TRUE(manager_->Retried().empty());
  // Still "unset", so neither the login nor the logout reached the manager; a logout would have
  // left an empty string.
  EXPECT_EQ(manager_->token(), "unset");
  EXPECT_FALSE(std::filesystem::exists(box_ / "opened"));
  // Login and logout both ask the factory system, so an empty list shows that neither got that
  // far.
  EXPECT_TRUE(sim_.Requests().empty());
  EXPECT_EQ(updates, 0);
  EXPECT_EQ(hand_offs.load(), 0);

  // The same calls from the page's own script do act, so the checks above see
  // a change when there is one.
  for (const auto& call : calls) {
    // Where the opener cannot be recorded, the call would open a real window on the machine
    // running the test.
    if (!kOpenerRecorded && call.path.starts_with("/api/open-path")) continue;
    httplib::Request req;
    req.method = call.method;
    req.path = call.path;
    req.body = call.body;
    if (!call.type.empty()) req.set_header("Content-Type", call.type);
    auto res = http_->send(req);
    ASSERT_TRUE(res) << call.path;
    EXPECT_EQ(res->status, 200) << call.path << " " << res->body;
  }
  EXPECT_NE(testing::ReadFile(box_ / "config.json"), config_before);
  // One retry, for the failed task; the single task left in the next check is that one, as the
  // finished one was deleted.
  EXPECT_EQ(manager_->Retried(), std::vector<std::string>{failed.URL});
  EXPECT_EQ(manager_->GetAllTasks().size(), 1U);
  // Expected to exist where the opener is recorded, and to be absent where the call was skipped.
  EXPECT_EQ(std::filesystem::exists(box_ / "opened"), kOpenerRecorded);
  EXPECT_FALSE(sim_.Requests().empty());
  EXPECT_EQ(hand_offs.load(), 1);
}

TEST_F(ServerTest, EveryReplyCarriesTheStandardHeaders) {
  StartConsole();
  // A page, an endpoint, an unknown path and a built-in file: their answers arise in different
  // places, so headers set by just one of these would not pass.
  for (const char* path : {"/login", "/api/downloads", "/nowhere", "/static/layui/layui.js"}) {
    auto res = http_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "SAMEORIGIN") << path;
    // Pins this one directive and leaves the rest of the policy free to change.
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
  // Replies carry nosniff, under which browsers refuse scripts and style sheets of the wrong type,
  // so a wrong entry here would break the pages and not just a header.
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
  // Both ends of a byte range are included: 2-5 means bytes 2, 3, 4 and 5, so four bytes from
  // offset 2.
  EXPECT_EQ(part->body, whole->body.substr(2, 4));
  // The length is spelled out because the literal begins with a zero byte; without it the string
  // would end up empty.
  EXPECT_EQ(whole->body.substr(0, 4), std::string("\0\0\1\0", 4));  // an icon file
}

TEST_F(ServerTest, NeverServesTemplatesOrListsFoldersAndLogsOnlyMissingFiles) {
  StartConsole();
  // These get an empty 404 without a log entry. "/static/templatesX" is treated like the templates
  // folder itself, not like a file that is merely missing.
  for (const char* path : {"/static/templates/layout.mustache", "/static/templatesX",
                           "/static/layui", "/static/layui/", "/static/"}) {
    auto res = http_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "") << path;
  }
  // Has to come before the next loop, which causes this very entry.
  EXPECT_FALSE(Logged("ERROR", "Static file not found"));

  // The second path tries to reach a template by way of dot segments and gets the same empty 404
  // as a missing file.
  for (const char* path : {"/static/nothing.js", "/static/layui/../templates/layout.mustache"}) {
    auto missing = http_->Get(path);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "");
  }
  // The log names the file by its built-in path: /static/nothing.js becomes assets/nothing.js.
  EXPECT_TRUE(Logged("ERROR", "Static file not found", {{"path", "assets/nothing.js"}}));
  EXPECT_NE(LogText().find("\"error\": \"open assets/nothing.js: file does not exist\""),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::console
