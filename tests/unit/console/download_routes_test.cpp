/*
 * Exercises the downloads page and the listing, retry, delete and open-path routes through real
 * HTTP requests. A test stores tasks built by MakeTask in the fixture's manager_, calls
 * StartConsole, then fetches replies with GetJson, GetOrdered or ListedUrls and compares them with
 * literal JSON. Refusals arrive with HTTP status 200 too, so the keys of the body tell success
 * from failure. OpenPathTest puts a scripted xdg-open in front of PATH, which lets its tests see
 * whether the folder opener ran and with which arguments.
 */
#include <cstdlib>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "console_fixture.h"
#include "platform/utf8_path.h"

namespace quorvel::console {
namespace {

using nlohmann::json;

// Only the URL, status and date vary between tasks; the rest is fixed so that tests can spell out
// whole rows. The URL doubles as the task's key in SetProgress, retry and delete, so each task in
// a test needs its own. ErrorMsg and FinishedAt keep their defaults unless a test sets them.
download::Task MakeTask(std::string url, std::string status, std::string date) {
  download::Task t;
  t.URL = std::move(url);
  t.Status = std::move(status);
  t.OrderInfo.ReferredDate = std::move(date);
  t.OrderInfo.OrderId = "O-1";
  t.OrderInfo.CurrentFC = 3;
  t.OrderInfo.CustomerName = "<i>Li</i>";
  t.OrderInfo.CustomerPhone = "138";
  t.OrderInfo.SpShopName = "Shop";
  t.ProductInfo.Name = "Album";
  t.ProductInfo.Size = "30x30";
  t.SavePath = "/data/Li";
  // Tasks share this creation time, so the newest-first order that tests expect follows the order
  // of the Put calls, not the timestamps.
  t.CreatedAt = std::chrono::sys_days(std::chrono::year{2026} / 12 / 1);
  return t;
}

class DownloadRoutesTest : public ConsoleTest {
 protected:
  // Expects status 200 even where the body reports an error. The checks are EXPECT and not ASSERT
  // because a fatal assertion can't be used in a function that returns a value.
  json GetJson(const std::string& path) {
    auto res = http_->Get(path);
    EXPECT_TRUE(res) << path;
    // A result without a response must not be dereferenced. The null JSON returned instead makes a
    // later at() throw, so the test still fails.
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    return json::parse(res->body);
  }
  /// The reply with its keys in the order they were written.
  nlohmann::ordered_json GetOrdered(const std::string& path) {
    // Plain json sorts object keys by name, which would hide the order the server wrote them in;
    // ordered_json keeps it. Status and content type are left to GetJson.
    auto res = http_->Get(path);
    EXPECT_TRUE(res) << path;
    return res ? nlohmann::ordered_json::parse(res->body) : nlohmann::ordered_json();
  }
  // The query carries its own leading "?" or is empty. URLs come back in row order, so a
  // comparison checks the sorting as well as the filter.
  std::vector<std::string> ListedUrls(const std::string& query) {
    std::vector<std::string> urls;
    const json reply = GetJson("/api/downloads" + query);
    // A listing with no match has null in place of the array, which is returned as an empty vector
    // before the count is compared.
    if (reply.at("data").is_null()) return urls;
    for (const auto& row : reply.at("data")) urls.push_back(row.at("fileURL"));
    EXPECT_EQ(reply.at("count"), urls.size());
    return urls;
  }
};

TEST_F(DownloadRoutesTest, PageRendersTheDownloadsContent) {
  StartConsole();
  auto res = http_->Get("/downloads");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("下载任务列表"), std::string::npos);
  EXPECT_NE(res->body.find("id=\"qv-download-table\""), std::string::npos);
  EXPECT_NE(res->body.find("一键清理已完成"), std::string::npos);
  // The login form's field must be absent, otherwise a reply that holds the login page could pass
  // for the downloads page.
  EXPECT_EQ(res->body.find("name=\"username\""), std::string::npos);
}

TEST_F(DownloadRoutesTest, ListsEveryFieldOfATask) {
  auto task = MakeTask("http://pkg/a.zip", "下载完成", "2026-12-01");
  task.ErrorMsg = "old";
  task.OrderInfo.CustomerName = "<i>\"Li\"</i> \\ \n\t\x01 李";  // every character JSON escapes
  // Stored relative on purpose: the row must show it joined to the working folder.
  task.SavePath = "relative/Li";
  task.FinishedAt = std::chrono::sys_days(std::chrono::year{2026} / 12 / 2);
  manager_->Put(task);
  StartConsole();
  const json reply = GetJson("/api/downloads");
  EXPECT_EQ(reply.at("code"), 0);
  EXPECT_EQ(reply.at("msg"), "success");
  EXPECT_EQ(reply.at("count"), 1);
  ASSERT_EQ(reply.at("data").size(), 1U);
  const json& row = reply.at("data")[0];
  // The row is compared as a whole object, so a missing key, an extra key or a changed type fails
  // the test, not just a wrong value.
  const json expected = {
      {"referredDate", "2026-12-01"},
      {"orderId", "O-1"},
      {"currentFC", 3},
      {"customerName", task.OrderInfo.CustomerName},
      {"customerPhone", "138"},
      {"spShopName", "Shop"},
      {"productName", "Album"},
      {"productSize", "30x30"},
      {"status", "下载完成"},
      {"errorMsg", "old"},
      {"createdAt", download::FormatTaskTime(task.CreatedAt)},
      {"finishedAt", download::FormatTaskTime(task.FinishedAt)},
      {"savePath", (std::filesystem::current_path() / "relative" / "Li").string()},
      {"fileURL", "http://pkg/a.zip"},
      {"progress", nullptr},
  };
  EXPECT_EQ(row, expected);

  manager_->Put(MakeTask("http://pkg/b.zip", "错误", "2026-12-01"));
  // The second task is the newest and therefore row 0. It has no finish time, and the unset value
  // is written as the first instant of year 1 rather than as null or an empty string.
  EXPECT_EQ(GetJson("/api/downloads").at("data")[0].at("finishedAt"), "0001-01-01T00:00:00Z");
}

// Relative save paths are shown from the working folder, normalised; absolute
// ones as stored.
TEST_F(DownloadRoutesTest, ShowsSavePathsFromTheWorkingFolder) {
  const std::filesystem::path cwd = std::filesystem::current_path();
  // Builds the expected text the way the route should: join, then normalise without touching the
  // disk. For example "./dl/../other/李四" becomes the working folder plus "other/李四", and
  // "dl//double/" loses the doubled separator but keeps the one at its end.
  auto shown = [&](const char* relative) {
    return platform::Utf8FromPath((cwd / platform::PathFromUtf8(relative)).lexically_normal());
  };
  const std::string absolute =
      platform::Utf8FromPath(cwd / "elsewhere" / platform::PathFromUtf8("张三"));
  struct Case {
    std::string stored;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"dl/2026-12-01/张三", shown("dl/2026-12-01/张三")},
      {"./dl/../other/李四", shown("other/李四")},
      {"dl//double/", shown("dl//double/")},
      {absolute, absolute},
  };
  // The index goes into the URL to keep the tasks distinct, and the storing order is what lets the
  // loop below pair rows with cases.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto task = MakeTask("http://pkg/" + std::to_string(i) + ".zip", "下载完成", "2026-12-01");
    task.SavePath = cases[i].stored;
    manager_->Put(task);
  }
  StartConsole();
  const json rows = GetJson("/api/downloads").at("data");
  ASSERT_EQ(rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Newest first: the last stored is the first row.
    EXPECT_EQ(rows[cases.size() - 1 - i].at("savePath"), cases[i].shown) << cases[i].stored;
  }
}

TEST_F(DownloadRoutesTest, FiltersByWholeStatusAndDate) {
  manager_->Put(MakeTask("a", "下载完成", "2026-12-01"));
  manager_->Put(MakeTask("b", "错误", "2026-12-01"));
  manager_->Put(MakeTask("c", "错误", "2026-12-02"));
  manager_->Put(MakeTask("d", "下载中", "2026-12-02"));
  StartConsole();
  struct Case {
    std::string query;
    std::vector<std::string> urls;
  };
  // Status values are percent-encoded UTF-8; the longer one is 错误. An empty send_date counts as no
  // date filter, and two filters given together must both match: 错误 alone gives c and b, and
  // adding 2026-12-01 leaves b.
  const std::vector<Case> cases = {
      {"", {"d", "c", "b", "a"}},  // newest first
      {"?status=%E9%94%99%E8%AF%AF&send_date=", {"c", "b"}},
      {"?send_date=2026-12-02", {"d", "c"}},
      {"?status=%E9%94%99%E8%AF%AF&send_date=2026-12-01", {"b"}},
      {"?status=%E9%94%99", {}},  // part of a status text matches nothing
      {"?send_date=2030-01-01", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ListedUrls(c.query), c.urls) << c.query;
  // ListedUrls returns the same empty vector for null and for an empty array, so the null itself
  // has to be checked here.
  const json empty = GetJson("/api/downloads?send_date=2030-01-01");
  EXPECT_TRUE(empty.at("data").is_null());
  EXPECT_EQ(empty.at("count"), 0);
}

TEST_F(DownloadRoutesTest, ListsLiveProgressOnlyForDownloadingTasks) {
  // The status text serves as the URL too, which makes the keys of the expected map below
  // readable.
  for (const char* status : {"待下载", "下载完成", "错误"}) {
    manager_->Put(MakeTask(status, status, "2026-12-01"));
  }
  manager_->Put(MakeTask("unpacking", "下载中", "2026-12-01"));
  // Five billion is above the 32-bit limit of 4,294,967,296, so a byte count cut to 32 bits on its
  // way to the reply would show up here.
  manager_->SetProgress("unpacking", {.received = 5'000'000'000,
                                      .total = 5'000'000'000,
                                      .bytes_per_second = 0,
                                      .phase = download::Phase::kUnpack});
  manager_->Put(MakeTask("receiving", "下载中", "2026-12-01"));
  // The phase is not given, and the row must then say 下载. A total of 0 is passed through as it is,
  // next to a received count of 123.
  manager_->SetProgress("receiving", {.received = 123, .total = 0, .bytes_per_second = 4567});
  manager_->Put(MakeTask("starting", "下载中", "2026-12-01"));  // no worker figures yet
  // A record left beside a task that is no longer downloading is not shown.
  manager_->SetProgress("下载完成", {.received = 1, .total = 1, .bytes_per_second = 1});
  StartConsole();
  std::map<std::string, json> listed;
  const nlohmann::ordered_json reply = GetOrdered("/api/downloads");
  for (const auto& row : reply.at("data")) {
    ASSERT_EQ(row.size(), 15U);
    // Only the ordered reply can show that progress is the last key; the key count on the line
    // before would hold for any order.
    EXPECT_EQ(std::prev(row.end()).key(), "progress");  // after the other 14 keys
    // Dumping and parsing again turns the ordered value into plain json, so that the comparison
    // with the expected map ignores key order.
    listed[row.at("fileURL")] = json::parse(row.at("progress").dump());
  }
  // Two kinds of "nothing" are kept apart: a task that isn't downloading has null, while a
  // downloading task without figures has an object of zeros in phase 下载.
  const std::map<std::string, json> expected = {
      {"待下载", nullptr},
      {"下载完成", nullptr},
      {"错误", nullptr},
      {"unpacking",
       {{"received", 5'000'000'000},
        {"total", 5'000'000'000},
        {"bytesPerSecond", 0},
        {"phase", "解压"}}},
      {"receiving", {{"received", 123}, {"total", 0}, {"bytesPerSecond", 4567}, {"phase", "下载"}}},
      {"starting", {{"received", 0}, {"total", 0}, {"bytesPerSecond", 0}, {"phase", "下载"}}},
  };
  EXPECT_EQ(listed, expected);
}

TEST_F(DownloadRoutesTest, CountsEachStatusOfTheDateWhateverTheStatusFilter) {
  manager_->Put(MakeTask("a", "下载完成", "2026-12-01"));
  manager_->Put(MakeTask("b", "错误", "2026-12-01"));
  manager_->Put(MakeTask("c", "错误", "2026-12-02"));
  manager_->Put(MakeTask("d", "下载中", "2026-12-02"));
  manager_->Put(MakeTask("e", "待下载", "2026-12-02"));
  manager_->Put(MakeTask("f", "待下载", "2026-12-02"));
  StartConsole();
  // The arguments follow the keys: all, then 待下载, 下载中, 下载完成 and 错误. The first must equal the sum
  // of the other four, as in 6 = 2 + 1 + 1 + 2.
  auto counts = [](int all, int waiting, int downloading, int done, int error) {
    return json{{"all", all},
                {"waiting", waiting},
                {"downloading", downloading},
                {"done", done},
                {"error", error}};
  };
  struct Case {
    std::string query;
    json counts;
  };
  // The date narrows the counts, the status doesn't. On 2026-12-02 there are c, d, e and f, which
  // gives 4 in all: two waiting, one downloading, none done, one in error. Filtering for 下载完成 on
  // that day lists no row yet leaves these numbers alone, and a state without tasks is written as
  // 0, not left out.
  const std::vector<Case> cases = {
      {"", counts(6, 2, 1, 1, 2)},
      {"?status=%E9%94%99%E8%AF%AF", counts(6, 2, 1, 1, 2)},  // 错误: rows filtered, counts not
      {"?send_date=2026-12-02", counts(4, 2, 1, 0, 1)},
      {"?status=%E4%B8%8B%E8%BD%BD%E5%AE%8C%E6%88%90&send_date=2026-12-02", counts(4, 2, 1, 0, 1)},
      {"?send_date=2030-01-01", counts(0, 0, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    const json reply = GetJson("/api/downloads" + c.query);
    EXPECT_EQ(reply.at("counts"), c.counts) << c.query;
  }
  // The reply's own keys stay, in their order, with the counts after them.
  std::vector<std::string> keys;
  // Needs the ordered form: plain json would give code, count, counts, data, msg whatever the
  // server wrote.
  const nlohmann::ordered_json whole = GetOrdered("/api/downloads");
  for (const auto& [key, value] : whole.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "msg", "data", "count", "counts"}));
}

TEST_F(DownloadRoutesTest, AnswersWhileStartingUpWithoutAManager) {
  manager_present_ = false;
  StartConsole();
  // The 500 is a field of the body only; GetJson still insists on HTTP status 200. Each of the
  // three routes must give this same object.
  const json starting = {{"code", 500},
                         {"msg", "系统初始化中，请稍后再试..."},
                         {"error", "系统初始化中，Download manager is not initialized"}};
  // The retry and delete requests carry a url, so a complaint about an empty parameter can't be
  // what answers them.
  for (const char* path :
       {"/api/downloads", "/api/retry-download?url=a", "/api/download-del?url=a"}) {
    EXPECT_EQ(GetJson(path), starting) << path;
  }
  EXPECT_TRUE(Logged("ERROR", "Download manager is not initialized"));
}

TEST_F(DownloadRoutesTest, RetryAndDeleteReplyRows) {
  manager_->Put(MakeTask("http://pkg/done.zip", "下载完成", "2026-12-01"));
  manager_->Put(MakeTask("http://pkg/err.zip?x=1&y=2", "错误", "2026-12-01"));
  manager_->Put(MakeTask("http://pkg/busy.zip", "下载中", "2026-12-01"));
  StartConsole();
  struct Case {
    std::string path;
    json reply;
  };
  // The cases run in order on one manager, so each sees what the earlier ones changed. The URL
  // with a query of its own is encoded whole: a bare "&y=2" would be read as a separate parameter
  // of the request, and the task would not be found.
  const std::vector<Case> cases = {
      {"/api/retry-download", {{"error", "URL参数不能为空"}}},
      {"/api/retry-download?url=", {{"error", "URL参数不能为空"}}},
      {"/api/retry-download?url=nope", {{"error", "任务不存在"}}},
      {"/api/retry-download?url=http%3A%2F%2Fpkg%2Fbusy.zip", {{"error", "任务已在下载队列中"}}},
      {"/api/retry-download?url=http%3A%2F%2Fpkg%2Ferr.zip%3Fx%3D1%26y%3D2",
       {{"message", "任务已重新加入下载队列"}}},
      {"/api/download-del", {{"error", "URL参数不能为空"}}},
      {"/api/download-del?url=nope", {{"error", "任务不存在"}}},
      {"/api/download-del?url=http%3A%2F%2Fpkg%2Fbusy.zip", {{"message", "任务删除成功"}}},
      {"/api/download-del?url=http%3A%2F%2Fpkg%2Fdone.zip", {{"message", "任务删除成功"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(GetJson(c.path), c.reply) << c.path;
  // Just the accepted retry reached the manager; the empty, unknown and busy URLs were turned down
  // before that.
  EXPECT_EQ(manager_->Retried(), std::vector<std::string>{"http://pkg/err.zip?x=1&y=2"});
  // The busy task stays; the finished one is gone.
  EXPECT_EQ(ListedUrls(""),
            (std::vector<std::string>{"http://pkg/busy.zip", "http://pkg/err.zip?x=1&y=2"}));
  EXPECT_TRUE(Logged("INFO", "重试下载任务", {{"url", "http://pkg/err.zip?x=1&y=2"}}));
  EXPECT_TRUE(Logged("INFO", "删除下载任务", {{"url", "http://pkg/done.zip"}}));
}

// Replaces the desktop's folder opener with a shell script, so a test can choose its exit status
// and read back what it was given. Tests call Opener before the request that should launch it.
class OpenPathTest : public DownloadRoutesTest {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the folder opener is explorer.exe on Windows; the stand-in is a shell script";
#else
    DownloadRoutesTest::SetUp();
    std::filesystem::create_directories(box_ / "bin");
    // Copied into a string at once, because setenv may invalidate the memory that getenv points
    // to.
    old_path_ = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
    setenv("PATH", ((box_ / "bin").string() + ":" + old_path_).c_str(), 1);  // NOLINT
#endif
  }
  // Runs even when SetUp skipped the test, so it mirrors the same platform split: on Windows the
  // base was not set up and is not torn down. Elsewhere PATH is restored, since it belongs to the
  // whole test process and would leak into later tests.
  void TearDown() override {
#ifndef _WIN32
    setenv("PATH", old_path_.c_str(), 1);  // NOLINT
    DownloadRoutesTest::TearDown();
#endif
  }
  /// A folder opener that records its arguments and ends with `status`.
  void Opener(int status) {
    // Each argument goes on a line of its own, which would expose a path split at a space. The
    // script appends, so the file "opened" gathers all runs of a test, and it writes before it
    // exits, so failing runs are recorded too.
    testing::WriteFile(box_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" +
                                                      (box_ / "opened").string() + "\"\nexit " +
                                                      std::to_string(status) + "\n");
    // A freshly written file is not executable, and the search along PATH needs the execute bit to
    // run it.
    std::filesystem::permissions(box_ / "bin" / "xdg-open", std::filesystem::perms(0755));
  }
  // Builds the request only; nothing is opened until it is sent. Encoding keeps spaces and other
  // special characters of the folder name intact.
  std::string OpenPath(const std::filesystem::path& p) {
    return "/api/open-path?path=" + httplib::detail::encode_query_param(p.string());
  }
  std::string old_path_;
};

TEST_F(OpenPathTest, RefusesWhatIsNotAnExistingFolder) {
  // This opener would succeed and leave a trace, so the missing "opened" file at the end proves
  // that no refused path got as far as launching it.
  Opener(0);
  StartConsole();
  testing::WriteFile(box_ / "file.txt", "x");
  EXPECT_EQ(GetJson("/api/open-path"), json({{"error", "路径参数不能为空"}}));
  EXPECT_EQ(GetJson(OpenPath(box_ / "missing")), json({{"error", "路径不存在"}}));
  EXPECT_EQ(GetJson(OpenPath(box_ / "file.txt")), json({{"error", "路径不是目录"}}));
  EXPECT_FALSE(std::filesystem::exists(box_ / "opened"));
}

TEST_F(OpenPathTest, RefusesNetworkPathsBeforeLookingAtThem) {
  Opener(0);
  StartConsole();
  // Both separators and mixtures of them count as a network prefix. None of these paths exists
  // here, so getting this message and not 路径不存在 shows that the prefix is judged before the disk is
  // consulted.
  for (const char* path : {R"(\\server\share)", "//server/share", R"(\\?\UNC\server\share\x)",
                           R"(\\.\UNC\server\share)", R"(/\server\share)", R"(\/server)"}) {
    EXPECT_EQ(GetJson("/api/open-path?path=" + httplib::detail::encode_query_param(path)),
              json({{"error", "不支持打开网络路径"}}))
        << path;
  }
  EXPECT_FALSE(std::filesystem::exists(box_ / "opened"));
}

TEST_F(OpenPathTest, HandsTheAbsoluteFolderToTheOpenerAndReadsItsExitStatus) {
  StartConsole();
  // The space in the name checks that the folder arrives as one argument.
  std::filesystem::create_directories(box_ / "Li Lei");
  struct Case {
    int status;
    json reply;
  };
  const std::vector<Case> cases = {
      {0, {{"message", "成功打开目录"}}},
      {1, {{"error", "打开目录失败: exit status 1"}}},  // xdg-open: called wrongly
      {2, {{"error", "打开目录失败: exit status 2"}}},
  };
  // Opener overwrites the script before each request, so the exit status changes while the console
  // keeps running.
  for (const auto& c : cases) {
    Opener(c.status);
    EXPECT_EQ(GetJson(OpenPath(box_ / "Li Lei")), c.reply) << c.status;
  }
  // One line for each of the three cases, the two failed ones included, and nothing more: the
  // opener ran once per request with just the absolute folder.
  EXPECT_EQ(testing::ReadFile(box_ / "opened"), (box_ / "Li Lei").string() + "\n" +
                                                    (box_ / "Li Lei").string() + "\n" +
                                                    (box_ / "Li Lei").string() + "\n");
  const std::string folder = (box_ / "Li Lei").string();
  EXPECT_TRUE(Logged("ERROR", "打开目录失败", {{"error", "exit status 1"}, {"path", folder}}));
  EXPECT_TRUE(Logged("ERROR", "打开目录失败", {{"error", "exit status 2"}, {"path", folder}}));

  // A relative path is taken from the working directory.
  Opener(0);
  const auto relative = std::filesystem::relative(box_ / "Li Lei", std::filesystem::current_path());
  EXPECT_EQ(GetJson(OpenPath(relative)), json({{"message", "成功打开目录"}}));
  EXPECT_NE(testing::ReadFile(box_ / "opened").rfind((box_ / "Li Lei").string() + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::console
