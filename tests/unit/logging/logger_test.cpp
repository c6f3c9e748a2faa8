/*
 * Pins the text of a log entry and the way entries reach one file per day. `FormatEntry` is first
 * checked against literal strings at a fixed time; the logger tests then use it to build the lines
 * they expect in the files. Clocks passed in by the tests make dates and midnight changes
 * repeatable. The last tests cover a lost folder, the exit after a fatal entry and the creation of
 * the log folder.
 */
#include "logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/rotate_writer.h"
#include "support/time_format.h"
#include "testing/testing.h"

namespace quorvel::logging {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// Local midnight, so that the dates in file names and entries come out the same in whatever time
// zone the test runs.
TimePoint Midnight(int y, unsigned m, unsigned d) {
  return support::LocalMidnight(std::chrono::year(y) / m / d);
}

// Drops the newlines. A last line without one still counts, and empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A wall clock the test moves by hand.
class ManualNow {
 public:
  explicit ManualNow(TimePoint t) : now_(t) {}
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // The returned function points back to this clock, so the clock must outlive the logger. The
  // tests declare it first, which destroys it last.
  Logger::NowFn Fn() {
    return [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
  }

 private:
  std::mutex mu_;
  TimePoint now_;
};

TEST(FormatEntryTest, WritesTimeLevelMessageAndFieldsInCallOrder) {
  const TimePoint when =
      Midnight(2025, 3, 2) + hours(14) + minutes(5) + seconds(9) + milliseconds(27);
  // An empty optional makes its field disappear. If it was the only field, the tab and the braces
  // go too, as for an entry with no fields.
  const std::optional<quorvel::Error> no_error;
  const std::optional<quorvel::Error> some_error(quorvel::Error("磁盘已满"));
  // The ordered type keeps "k" before "s", so the output can be compared as text.
  const nlohmann::ordered_json nested = {{"k", {1, 2}}, {"s", "v"}};

  struct Case {
    const char* name;
    std::string line;
    std::string expected;
  };
  // The outer object has a space after each colon and comma, while nested values are compact, as
  // in {"obj": {"k":[1,2],"s":"v"}}. Escaping applies to field names and values; the message is
  // written as given. The invalid byte 0xFF becomes the replacement character, bytes EF BF BD.
  const Case cases[] = {
      {"no fields, no trailing tab", FormatEntry(when, Level::kInfo, "启动完成", {}),
       "2025-03-02 14:05:09.027\tINFO\t启动完成"},
      {"error field",
       FormatEntry(when, Level::kError, "获取订单列表失败",
                   {ErrorField(quorvel::Error("timeout"))}),
       "2025-03-02 14:05:09.027\tERROR\t获取订单列表失败\t{\"error\": \"timeout\"}"},
      {"absent error only", FormatEntry(when, Level::kWarn, "m", {{"error", no_error}}),
       "2025-03-02 14:05:09.027\tWARN\tm"},
      {"absent error among others",
       FormatEntry(when, Level::kInfo, "m",
                   {{"b", 1}, {"error", no_error}, {"a", "x"}, {"ok", true}, {"e", some_error}}),
       "2025-03-02 14:05:09.027\tINFO\tm\t{\"b\": 1, \"a\": \"x\", \"ok\": true, \"e\": "
       "\"磁盘已满\"}"},
      {"nested value as compact JSON",
       FormatEntry(when, Level::kDebug, "m",
                   {{"obj", nested}, {"list", nlohmann::ordered_json::array({"a", 2})}}),
       "2025-03-02 14:05:09.027\tDEBUG\tm\t{\"obj\": {\"k\":[1,2],\"s\":\"v\"}, \"list\": "
       "[\"a\",2]}"},
      {"chinese unescaped, path as text",
       FormatEntry(when, Level::kInfo, "下载完成",
                   {{"file", std::filesystem::path(u8"客户/订单 1.zip")}}),
       "2025-03-02 14:05:09.027\tINFO\t下载完成\t{\"file\": \"客户/订单 1.zip\"}"},
      {"quotes, backslashes and control characters escaped in fields only",
       FormatEntry(when, Level::kFatal, "say \"hi\"\\", {{"k\"ey", "a\"b\\c\n\t\x01"}}),
       "2025-03-02 14:05:09.027\tFATAL\tsay \"hi\"\\\t{\"k\\\"ey\": \"a\\\"b\\\\c\\n\\t\\u0001\"}"},
      {"invalid UTF-8 does not lose the entry",
       FormatEntry(when, Level::kInfo, "m", {{"k", std::string("a\xff")}}),
       "2025-03-02 14:05:09.027\tINFO\tm\t{\"k\": \"a\xEF\xBF\xBD\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, c.expected) << c.name;
}

// `dir_` is built from `sandbox_`, so their order matters. The folder is created here because
// `Logger` does not create it; `InitLogger` does.
class LoggerTest : public ::testing::Test {
 protected:
  testing::Sandbox sandbox_;
  std::filesystem::path dir_ = sandbox_ / "logs";
  void SetUp() override { std::filesystem::create_directories(dir_); }
  std::filesystem::path DayFile(TimePoint t) const { return dir_ / DailyFileName(t); }
};

TEST_F(LoggerTest, FirstEntryCreatesTodaysFileAndNothingBefore) {
  const TimePoint t = Midnight(2025, 3, 2) + hours(9) + milliseconds(5);
  ManualNow now(t);
  Logger logger(dir_, now.Fn());
  // Flushing with nothing written must not create a file either.
  logger.Flush();
  EXPECT_TRUE(std::filesystem::is_empty(dir_));

  logger.Info("订单", {{"count", 3}});
  // The other checks find the file through `DailyFileName`, so this literal is what pins the form
  // of the name.
  EXPECT_EQ(DayFile(t).filename(), "app-2025-03-02.log");
  EXPECT_EQ(testing::ReadFile(DayFile(t)),
            FormatEntry(t, Level::kInfo, "订单", {{"count", 3}}) + "\n");
#ifndef _WIN32  // Windows files take their folder's access list; there are no mode bits
  // The entries name customers: no other account may read them.
  using std::filesystem::perms;
  const perms mode = std::filesystem::status(DayFile(t)).permissions();
  // Masks out the owner's bits: only access for group and others is ruled out.
  EXPECT_EQ(mode & (perms::group_all | perms::others_all), perms::none);
#endif
}

TEST_F(LoggerTest, RestartOnTheSameDayAppends) {
  const TimePoint t = Midnight(2025, 3, 2) + hours(9);
  // Stands for what an earlier run wrote the same day; the new logger must add to it and not
  // truncate it.
  testing::WriteFile(DayFile(t), "earlier line\n");
  ManualNow now(t);
  Logger logger(dir_, now.Fn());
  logger.Warn("again");
  EXPECT_EQ(testing::ReadFile(DayFile(t)),
            "earlier line\n" + FormatEntry(t, Level::kWarn, "again", {}) + "\n");
}

TEST_F(LoggerTest, FirstEntryAfterMidnightGoesToTheNewDaysFile) {
  // This is 23:59:59.999 on 1 March, so the first entry belongs to that day's file. The same
  // logger has to change files once the clock moves on.
  const TimePoint late = Midnight(2025, 3, 2) - milliseconds(1);
  ManualNow now(late);
  Logger logger(dir_, now.Fn());
  logger.Info("before");
  now.Set(Midnight(2025, 3, 2) + seconds(1));
  logger.Info("after");
  logger.Info("after again");

  EXPECT_THAT(Lines(testing::ReadFile(dir_ / "app-2025-03-01.log")),
              ::testing::ElementsAre(::testing::EndsWith("\tINFO\tbefore")));
  EXPECT_THAT(
      Lines(testing::ReadFile(dir_ / "app-2025-03-02.log")),
      ::testing::ElementsAre(::testing::EndsWith("\tafter"), ::testing::EndsWith("\tafter again")));
}

TEST_F(LoggerTest, WriterPicksTheFileByTheDateOfWritingNotTheStamp) {
  // The stamp is 23:59:59.999 on 1 March, but the writer's own clock says 00:00:00.002 on 2 March.
  // The line goes whole into the file of 2 March and keeps its older stamp.
  const TimePoint stamp = Midnight(2025, 3, 2) - milliseconds(1);
  RotateWriter writer(dir_, [] { return Midnight(2025, 3, 2) + milliseconds(2); });
  const std::string line = FormatEntry(stamp, Level::kInfo, "late", {}) + "\n";
  ASSERT_EQ(writer.Write(line).value(), line.size());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "app-2025-03-01.log"));
  EXPECT_EQ(testing::ReadFile(dir_ / "app-2025-03-02.log"), line);
  EXPECT_TRUE(writer.Sync().has_value());
}

TEST_F(LoggerTest, ConcurrentEntriesStayWholeLines) {
  Logger logger(dir_);
  constexpr int kThreads = 8;
  constexpr int kEntries = 300;
  {
    // The inner block ends the life of the threads, which joins them, so all entries are written
    // before the files are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kEntries; ++i) {
          // Lengths vary so that a torn write would show as a broken line.
          logger.Info("entry",
                      {{"t", t},
                       {"i", i},
                       {"pad", std::string(static_cast<std::size_t>((i * 37) % 3000), 'x')}});
        }
      });
    }
  }
  std::string text;
  // This logger uses the real clock, so a run across midnight leaves two files; reading the whole
  // folder covers both.
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    text += testing::ReadFile(entry.path());
  // The whole line must match, so two entries mixed into one, or one cut in two, fail here.
  const std::regex shape(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\tINFO\tentry\t\{"t": (\d+), "i": (\d+), "pad": "x*"\})");
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : Lines(text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 200);
    // The pair of thread and index identifies an entry. All 8 * 300 = 2400 pairs must turn up, so
    // a lost entry lowers the count.
    seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEntries));
}

TEST_F(LoggerTest, RemovedFolderLosesEntriesUntilItIsBack) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows does not remove a folder that holds an open file";
#endif
  const TimePoint t = Midnight(2025, 3, 2) + hours(9);
  ManualNow now(t);
  Logger logger(dir_, now.Fn());
  logger.Info("one");
  // Removes the folder while the logger still has the day's file in use; writing on to that file
  // would succeed without leaving anything on disk.
  std::filesystem::remove_all(dir_);

  ::testing::internal::CaptureStderr();
  logger.Info("lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The lost entry is reported on stderr with the name of its file, and the logger does not bring
  // the folder back by itself.
  EXPECT_THAT(err, ::testing::HasSubstr("app-2025-03-02.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_));

  std::filesystem::create_directories(dir_);
  logger.Info("three");
  // Only "three" is there: "one" went with the folder, and "lost" was not kept to be written
  // later.
  EXPECT_THAT(Lines(testing::ReadFile(DayFile(t))),
              ::testing::ElementsAre(::testing::EndsWith("\tthree")));
}

// The block runs in a child process, because `Fatal` ends the process it is called in. The parent
// then reads the file the child left in the shared sandbox, which shows that the entry was written
// before the exit. The empty pattern accepts whatever is on stderr.
TEST_F(LoggerTest, FatalWritesTheEntryAndExitsWithStatusOne) {
#ifdef _WIN32
  GTEST_SKIP() << "a death test's child is a new process on Windows, with a sandbox folder of "
                  "its own that the parent cannot read back";
#endif
  const TimePoint t = Midnight(2025, 3, 2) + hours(9);
  EXPECT_EXIT(
      {
        Logger logger(dir_, [t] { return t; });
        logger.Fatal("启动Web服务失败", {ErrorField(quorvel::Error("address in use"))});
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(testing::ReadFile(DayFile(t)),
            FormatEntry(t, Level::kFatal, "启动Web服务失败",
                        {ErrorField(quorvel::Error("address in use"))}) +
                "\n");
}

TEST(InitLoggerTest, CreatesTheLogFolderUnderTheRoot) {
  testing::Sandbox sandbox;
  // The sandbox holds neither "runtime" nor "logs" yet, so both levels have to be created.
  auto logger = InitLogger(sandbox.path());
  ASSERT_TRUE(logger.has_value()) << logger.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(sandbox / "runtime" / "logs"));
  EXPECT_EQ((*logger)->log_dir(), sandbox / "runtime" / "logs");
}

TEST(InitLoggerTest, FailsWhenTheFolderCannotBeCreated) {
  testing::Sandbox sandbox;
  // A regular file takes the name of the parent folder, so "runtime/logs" cannot be created below
  // it.
  testing::WriteFile(sandbox / "runtime", "a file in the way");
  auto logger = InitLogger(sandbox.path());
  ASSERT_FALSE(logger.has_value());
  // Only the fixed start of the message is compared, so the rest may differ between systems.
  EXPECT_THAT(logger.error().message, ::testing::StartsWith("创建日志目录失败: "));
}

}  // namespace
}  // namespace quorvel::logging
