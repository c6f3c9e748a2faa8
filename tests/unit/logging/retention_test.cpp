/*
 * Runs the log cleanup on real files in a sandbox folder, giving each file a back-dated
 * modification time and then checking which names remain and what text was reported. Most direct
 * calls to cleanOldLogs pass a fixed now, so ages are exact to the minute. The Retention tests run
 * the same cleanup in the background: one steps a fake clock over midnight and checks the booked
 * wake times, the other uses the real clock and checks that destruction cuts the sleep short.
 */
#include "logging/retention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/time_format.h"
#include "testing/fake_clock.h"
#include "testing/testing.h"

namespace quorvel::logging {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using TimePoint = std::chrono::system_clock::time_point;

// Builds each midnight from its calendar date. Adding 24 hours to the previous one would miss
// local midnight wherever the clocks change that day.
TimePoint MidnightOf(int y, unsigned m, unsigned d) {
  return support::LocalMidnight(std::chrono::year(y) / m / d);
}

// The time is set after the write, because writing stamps the file with the present time.
void MakeFile(const std::filesystem::path& path, TimePoint modified) {
  testing::WriteFile(path, "x\n");
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(modified));
}

// Directory iteration has no set order, so the names are sorted for ElementsAre. The order is by
// byte: "App" comes before "app", and "app-" before "app.".
std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

TEST(CleanOldLogsTest, DeletesOnlyDailyFilesOlderThanThePeriod) {
  testing::Sandbox sandbox;
  const TimePoint now = MidnightOf(2025, 3, 31);
  struct File {
    const char* name;
    TimePoint modified;
  };
  // The dates in the names deliberately disagree with the modification times: the name only
  // decides whether a file is a candidate, and the modification time decides its age.
  const File files[] = {
      {"app-2025-03-01.log", now - days(29) - hours(23)},  // younger than 30 days
      {"app-2025-03-02.log", now - days(30)},              // exactly 30 days: not strictly older
      {"app-2025-02-28.log", now - days(30) - minutes(1)},
      {"app-2024-01-01.log", now - days(400)},
      {"app-1999-01-01.log", now - hours(1)},  // an old name but a fresh copy
      {"app.log", now - days(400)},
      {"other-2025-01-01.log", now - days(400)},
      {"App-2025-01-01.log", now - days(400)},
      {"app-2025-01-01.txt", now - days(400)},
  };
  for (const File& f : files) MakeFile(sandbox / f.name, f.modified);

  std::ostringstream out;
  cleanOldLogs(sandbox.path(), 30, out, now);

  // The 2024 file is reported first although it was created after the February one, so the report
  // follows name order, not creation order.
  EXPECT_EQ(out.str(),
            "已删除旧日志文件: app-2024-01-01.log\n已删除旧日志文件: app-2025-02-28.log\n");
  EXPECT_THAT(Names(sandbox.path()),
              ::testing::ElementsAre("App-2025-01-01.log", "app-1999-01-01.log",
                                     "app-2025-01-01.txt", "app-2025-03-01.log",
                                     "app-2025-03-02.log", "app.log", "other-2025-01-01.log"));
}

TEST(CleanOldLogsTest, PeriodBelowOneDayMeansThirtyDays) {
  for (const std::int64_t setting : {0, -5}) {
    testing::Sandbox sandbox;
    const TimePoint now = MidnightOf(2025, 3, 31);
    // The two files bracket the fallback of 30 days: at 29 days one stays, at 31 the other goes.
    MakeFile(sandbox / "app-a.log", now - days(29));
    MakeFile(sandbox / "app-b.log", now - days(31));
    std::ostringstream out;
    cleanOldLogs(sandbox.path(), setting, out, now);
    EXPECT_THAT(Names(sandbox.path()), ::testing::ElementsAre("app-a.log"))
        << "setting " << setting;
  }
}

TEST(CleanOldLogsTest, ReportsFailuresAndGoesOn) {
  testing::Sandbox sandbox;
  const TimePoint now = MidnightOf(2025, 3, 31);
  // A dangling link has no metadata to read (making a link needs a privilege on
  // Windows); a non-empty folder cannot be removed.
#ifdef _WIN32
  const std::string unreadable;
#else
  std::filesystem::create_symlink(sandbox / "nowhere", sandbox / "app-1.log");
  const std::string unreadable = "获取文件信息失败: .+, file: app-1\\.log\n";
#endif
#ifdef _WIN32
  // A folder's time cannot be set there; a file another program holds open
  // cannot be removed either.
  MakeFile(sandbox / "app-2.log", now - days(100));
  std::ofstream holder(sandbox / "app-2.log", std::ios::app);
#else
  std::filesystem::create_directory(sandbox / "app-2.log");
  MakeFile(sandbox / "app-2.log" / "inside", now - days(100));
  // Set last, since creating the file inside would renew the folder's own modification time and
  // make it too young to be tried.
  std::filesystem::last_write_time(sandbox / "app-2.log",
                                   std::chrono::file_clock::from_sys(now - days(100)));
#endif
  // Sorts after both failing entries, so its removal shows that the pass went on.
  MakeFile(sandbox / "app-3.log", now - days(100));

  std::ostringstream out;
  cleanOldLogs(sandbox.path(), 30, out, now);

  const std::string text = out.str();
  // The system's error text varies, so .+ stands in for it.
  EXPECT_THAT(text,
              ::testing::MatchesRegex(unreadable + "删除旧日志文件失败: .+, file: app-2\\.log\n"
                                                   "已删除旧日志文件: app-3\\.log\n"));
}

TEST(CleanOldLogsTest, ReportsAnUnreadableFolder) {
  testing::Sandbox sandbox;
  std::ostringstream out;
  cleanOldLogs(sandbox / "missing", 30, out);
  // Only the fixed prefix and the line end are checked; the system's own error text lies between
  // them.
  EXPECT_THAT(out.str(), ::testing::StartsWith("读取日志目录失败: "));
  EXPECT_THAT(out.str(), ::testing::EndsWith("\n"));
}

TEST(RetentionTest, PassesAtStartThenAtEveryLocalMidnightWithTheSettingReadThen) {
  testing::Sandbox sandbox;
  const TimePoint start = MidnightOf(2025, 3, 31) - minutes(1);  // 23:59 on the 30th
  MakeFile(sandbox / "app-old.log", start - days(40));
  MakeFile(sandbox / "app-week.log", start - days(7));
  const auto clock = std::make_shared<testing::FakeClock>(start);
  // Zero selects the 30-day fallback, so the first pass removes the 40-day file and keeps the
  // 7-day one. Atomic because the test changes it while the background pass may read it.
  std::atomic<std::int64_t> setting = 0;
  std::ostringstream out;

  Retention retention(
      sandbox.path(), [&] { return setting.load(); }, out, clock);

  // A recorded wake means the first pass is over and the sleep has begun, so out can be read
  // without racing the pass.
  ASSERT_TRUE(testing::WaitFor([&] { return clock->Wakes().size() == 1; }));
  EXPECT_EQ(clock->Wakes()[0], MidnightOf(2025, 3, 31));
  EXPECT_EQ(out.str(), "已删除旧日志文件: app-old.log\n");

  setting = 5;  // takes effect at the next pass, not before
  // Moves the clock to midnight, when app-week.log is 7 days and 1 minute old, past the new limit
  // of 5 days.
  ASSERT_TRUE(clock->AdvanceAndSettle(minutes(1)));
  ASSERT_EQ(clock->Wakes().size(), 2U);
  EXPECT_EQ(clock->Wakes()[1], MidnightOf(2025, 4, 1));
  EXPECT_EQ(out.str(), "已删除旧日志文件: app-old.log\n已删除旧日志文件: app-week.log\n");
}

TEST(RetentionTest, StopsWhileSleepingOnTheRealTimer) {
  testing::Sandbox sandbox;
  MakeFile(sandbox / "app-old.log", std::chrono::system_clock::now() - days(40));
  std::ostringstream out;
  {
    Retention retention(
        sandbox.path(), [] { return std::int64_t{30}; }, out);
    ASSERT_TRUE(
        testing::WaitFor([&] { return !std::filesystem::exists(sandbox / "app-old.log"); }));
  }  // must return at once although the next midnight is hours away
  // Read only after the Retention is gone: the file can vanish a moment before its line is
  // written, and the destructor must have ended that work first.
  EXPECT_EQ(out.str(), "已删除旧日志文件: app-old.log\n");
}

}  // namespace
}  // namespace quorvel::logging
