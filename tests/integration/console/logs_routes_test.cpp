/*
 * Exercises the log viewer over HTTP: the page at /logs, which lists the days and shows today's
 * log, and /logs/<name>, which answers one file as JSON. The tests lay out the log folder, start
 * the console, then compare replies and, where it matters, the console's own log. Both routes cut
 * a file of 1 MiB or more to a notice and its last 200 lines. Failures reported by a handler come
 * with status 200 and an "error" field, so the body has to be checked as well.
 */
#include <string>
#include <vector>

#include "settings_logs_fixture.h"

namespace quorvel::console {
namespace {

using nlohmann::json;

// The page must take this date as today; several tests spell the same key out, so a change here
// has to be made there as well.
constexpr std::string_view kToday = "app-2026-03-02";
constexpr std::string_view kNotice = "【日志文件过大，只加载最后200行】\n";

class LogsRoutesTest : public SettingsLogsTest {
 protected:
  void SetUp() override {
    SettingsLogsTest::SetUp();
    // With no file put, the folder is still there, so an empty listing is tested apart from a
    // failed one.
    std::filesystem::create_directories(dir());
  }
  [[nodiscard]] std::filesystem::path dir() const { return support::LogDir(logs_root_); }
  void Put(std::string_view name, std::string_view text) const {
    testing::WriteFile(dir() / name, text);
  }
  httplib::Result GetLogs() { return http_->Get("/logs"); }
  json GetDay(const std::string& path) {
    auto res = http_->Get(path);
    EXPECT_TRUE(res) << path;
    // After a failed request there is no reply to dereference; the null JSON that goes back fails
    // the caller's check too.
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << path;
    return json::parse(res->body);
  }
  /// `count` numbered lines, each of `width` bytes with its line feed.
  static std::string Lines(int count, int width) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      std::string line = "line " + std::to_string(i) + " ";
      line.resize(static_cast<std::size_t>(width) - 1, 'x');
      text += line + "\n";
    }
    return text;
  }
};

TEST_F(LogsRoutesTest, PageListsTheDaysAndShowsTodaysLogAsText) {
  Configure(sim_.base_url());
  Put("app-2026-03-01.log", "yesterday\n");
  Put("notes.log", "notes\n");
  Put("app.log", "no date\n");
  Put("readme.txt", "not a log\n");
  Put("UPPER.LOG", "wrong ending\n");
  std::filesystem::create_directories(dir() / "folder.log");
  Put(std::string(kToday) + ".log",
      "2026-03-02 10:00:00.000\tINFO\t<script>alert(1)</script>\t{\"a\":\"&\"}\n");
  StartConsole();

  auto res = GetLogs();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string& page = res->body;
  const auto first = page.find(R"(<option value="app-2026-03-01">app-2026-03-01</option>)");
  const auto second = page.find(R"(<option value="app-2026-03-02">app-2026-03-02</option>)");
  const auto third = page.find(R"(<option value="app">app</option>)");
  const auto fourth = page.find(R"(<option value="notes">notes</option>)");
  ASSERT_NE(first, std::string::npos) << page;
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  ASSERT_NE(fourth, std::string::npos);
  // In the order of the file names: "app-2026-03-02.log" sorts before "app.log".
  EXPECT_LT(first, second);
  // '-' (0x2D) sorts before '.' (0x2E). Sorting the names without their ending would put "app"
  // first, as it is a prefix of the dated ones.
  EXPECT_LT(second, third);
  EXPECT_LT(third, fourth);
  // Each is left out for its own reason: another ending, an ending in capitals, and a folder whose
  // name ends in .log.
  for (const char* absent : {"readme", "UPPER", "folder"}) {
    EXPECT_EQ(page.find(std::string("<option value=\"") + absent), std::string::npos) << absent;
  }
  EXPECT_NE(page.find(R"(data-selected="app-2026-03-02")"), std::string::npos);
  // The closing tag follows at once, so a small file keeps its last line feed; the shortened view
  // further down drops it.
  EXPECT_NE(page.find(Html("\tINFO\t<script>alert(1)</script>\t{\"a\":\"&\"}\n") + "</pre>"),
            std::string::npos);
  EXPECT_EQ(page.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(page.find(">" + Html(logs_root_.string()) + "</div>"), std::string::npos);
  EXPECT_NE(page.find("data-layout=\"logs\""), std::string::npos);
}

TEST_F(LogsRoutesTest, WithoutTodaysFileThePageSaysSoAndListsOnlyWhatExists) {
  Configure(sim_.base_url());
  StartConsole();
  // An empty folder: today's key alone.
  auto res = GetLogs();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find(R"(<option value="app-2026-03-02">)"), std::string::npos);
  EXPECT_NE(res->body.find("\n暂无日志内容</pre>"), std::string::npos);
  const std::string today_file = (dir() / "app-2026-03-02.log").string();
  // dump() quotes and escapes the path, as the JSON field in the log line needs.
  EXPECT_NE(LogText().find("\tWARN\t日志文件不存在\t{\"file\": " + json(today_file).dump() + "}"),
            std::string::npos);

  // Only yesterday's file: today's key is not added.
  Put("app-2026-03-01.log", "yesterday\n");
  res = GetLogs();
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find(R"(<option value="app-2026-03-01">)"), std::string::npos);
  EXPECT_EQ(res->body.find(R"(<option value="app-2026-03-02">)"), std::string::npos);
  EXPECT_NE(res->body.find("\n暂无日志内容</pre>"), std::string::npos);
}

TEST_F(LogsRoutesTest, PageFailuresAnswerJson) {
  Configure(sim_.base_url());
  StartConsole();
  // Today's "file" cannot be read.
  std::filesystem::create_directories(dir() / "app-2026-03-02.log");
  // A folder under today's name exists but cannot be read, which gives an error reply; a missing
  // file still gives the page.
  auto res = GetLogs();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), json({{"error", "无法读取日志文件"}}));
  EXPECT_NE(LogText().find("\tERROR\t无法读取日志文件\t{\"file\": "), std::string::npos);

  // The folder cannot be listed.
  std::filesystem::remove_all(dir());
  testing::WriteFile(dir(), "not a folder");
  res = GetLogs();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), json({{"error", "无法读取日志目录"}}));
  EXPECT_NE(LogText().find("\tERROR\t无法读取日志目录\t{\"error\": "), std::string::npos);
}

TEST_F(LogsRoutesTest, ALargeTodaysFileIsShownByItsLastLines) {
  Configure(sim_.base_url());
  Put(std::string(kToday) + ".log", Lines(1 << 14, 64));  // exactly 1 MiB
  StartConsole();
  auto res = GetLogs();
  ASSERT_TRUE(res);
  // Of 16,384 lines numbered from 0, the last 200 begin at 16384 - 200 = 16184.
  EXPECT_NE(res->body.find("\n" + std::string(kNotice) + "line 16184 "), std::string::npos);
  EXPECT_NE(res->body.find("line 16383 " + std::string(52, 'x') + "</pre>"), std::string::npos);
}

TEST_F(LogsRoutesTest, DayEndpointAnswersEveryCase) {
  // Not consulted: the day endpoint answers before any address is known.
  Put("app-2026-03-01.log", "a\n\nb\n");
  Put("notes.log", "notes\n");
  // This file and the next few exist under the very names requested below, so a "missing" reply
  // shows that the name was refused, not that nothing was there.
  Put("a\\b.log", "backslash\n");  // on Windows: b.log in a folder "a"
#ifndef _WIN32  // names Windows cannot hold; the requests for them must still find nothing
  Put("c:d.log", "colon\n");
  Put("CON.log", "a device on Windows\n");
#endif
  Put("...log", "dots\n");
  // Bait for "/logs/app%00": a path cut at the NUL would lose its ".log" and open this file.
  Put("app", "cut short at the NUL\n");
  // Bait for the two "secret" requests: a reply carrying this text would mean the name led out of
  // the log folder.
  testing::WriteFile(logs_root_ / "runtime" / "secret.log", "secret\n");
  std::filesystem::create_directories(dir() / "folder.log");
  StartConsole();
  // Taken after the start, so that lines logged while starting do not count.
  const std::string log_before = LogText();

  struct Case {
    std::string path;
    json reply;
  };
  const json missing = {{"error", "日志文件不存在"}};
  const std::vector<Case> cases = {
      {"/logs/app-2026-03-01", {{"content", "a\n\nb\n"}}},
      {"/logs/notes", {{"content", "notes\n"}}},
      {"/logs/app-2026-02-28", missing},
      {"/logs/folder", {{"error", "无法读取日志文件"}}},
      {"/logs/a%5Cb", missing},
      {"/logs/..%5Csecret", missing},
      {"/logs/c:d", missing},
      {"/logs/c%3Ad", missing},
      {"/logs/app%00", missing},
      {"/logs/..", {{"content", "dots\n"}}},  // a name inside the folder, nothing more
      {"/logs/..%2Fsecret", missing},
      // Device names: Windows would open the console or a port, not a file.
      {"/logs/CON", missing},
      {"/logs/nul.txt", missing},
      {"/logs/COM1", missing},
      {"/logs/CONIN$", missing},
  };
  for (const Case& c : cases) {
    auto res = http_->Get(c.path);
    ASSERT_TRUE(res) << c.path;
    // The server may answer 404 by itself, but only for a name whose expected reply is "missing";
    // a readable file must not end here.
    if (res->status == 404) {
      // A separator the server already treats as one never reaches the handler.
      EXPECT_EQ(c.reply, missing) << c.path;
      continue;
    }
    EXPECT_EQ(res->status, 200) << c.path;
    EXPECT_EQ(json::parse(res->body), c.reply) << c.path;
  }
  // Even the unreadable folder leaves no trace in the log here, whereas the page logs an ERROR for
  // the same failure.
  EXPECT_EQ(LogText(), log_before);
}

TEST_F(LogsRoutesTest, DayEndpointShowsFilesBelowOneMebibyteWholeAndLargerOnesByTheirTail) {
  // 1,048,575 bytes: shown whole, blank lines and all.
  std::string below = Lines((1 << 14) - 1, 64) + "\n" + std::string(61, 'y') + "\n";
  ASSERT_EQ(below.size(), 1'048'575U);
  Put("below.log", below);
  // 1,048,576 bytes: the notice, then exactly the last 200 lines that hold text.
  std::string at = Lines(1 << 14, 64);
  at[at.size() - 66] = '\n';  // a blank line near the end is not counted
  ASSERT_EQ(at.size(), 1'048'576U);
  Put("at.log", at);
  StartConsole();

  EXPECT_EQ(GetDay("/logs/below"), json({{"content", below}}));

  const std::string content = GetDay("/logs/at").at("content");
  ASSERT_TRUE(content.starts_with(kNotice));
  std::vector<std::string> lines;
  std::string_view rest = std::string_view(content).substr(kNotice.size());
  for (auto pos = rest.find('\n'); pos != std::string_view::npos; pos = rest.find('\n')) {
    lines.emplace_back(rest.substr(0, pos));
    rest.remove_prefix(pos + 1);
  }
  lines.emplace_back(rest);
  ASSERT_EQ(lines.size(), 200U);
  EXPECT_TRUE(lines.back().starts_with("line 16383 "));
  // Had the blank line been counted, the first line shown would be 16185.
  EXPECT_TRUE(lines.front().starts_with("line 16184 ")) << lines.front();
  for (const auto& line : lines) EXPECT_FALSE(line.empty());
}

}  // namespace
}  // namespace quorvel::console
