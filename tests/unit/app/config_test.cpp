/*
 * Checks how settings travel between config.json and the running program: the defaults and folders
 * InitConfig sets up, the bounds on download workers, and ConfigStore's conversions and writes.
 * Tests that touch files keep them in a Sandbox, but the download budget and the platform's sync
 * hooks are reached through free functions and outlive a single store, so tests that change them
 * must mind what they leave behind.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/fs.h"
#include "support/bandwidth.h"
#include "testing/testing.h"

namespace quorvel::app {
namespace {

using testing::ReadFile;
using testing::WriteFile;

const auto kNow = support::ParseRFC3339("2025-03-02T10:00:00+08:00").value();

TEST(InitConfigTest, FirstStartWritesTheSixDefaultsInKeyOrder) {
  testing::Sandbox root;
  auto config = InitConfig(root.path(), kNow);
  ASSERT_TRUE(config) << config.error().message;
  const auto text = ReadFile(root / "config.json");
  const auto day = support::FormatDate(kNow);
  // The whole text is compared, which pins the two-space indent, the sorted keys and the missing
  // final newline. The folder goes through dump() because a path may need JSON escaping, such as
  // backslashes on Windows.
  EXPECT_EQ(text,
            "{\n  \"auto_start\": false,\n  \"download_concurrent\": 5,\n  \"download_day\": \"" +
                day +
                "\",\n  \"download_dir\": " + nlohmann::json((root / "downloads").string()).dump() +
                ",\n  \"download_speed_limit\": 0,\n  \"factory_url\": \"\"\n}");
  EXPECT_EQ(config->factory_address->Get(), "");
  EXPECT_TRUE(std::filesystem::is_directory(root / "runtime/logs"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "runtime/tmp"));
}

TEST(InitConfigTest, FileValuesWinAndTheNextWriteAddsTheDefaults) {
  testing::Sandbox root;
  WriteFile(root / "config.json", R"({"Factory_URL": "http://f.example", "log_save_day": 7})");
  auto config = InitConfig(root.path(), kNow);
  ASSERT_TRUE(config) << config.error().message;
  auto& store = *config->store;
  EXPECT_EQ(config->factory_address->Get(), "http://f.example");
  EXPECT_EQ(store.GetString("FACTORY_url"), "http://f.example");
  EXPECT_EQ(store.GetInt("log_save_day"), 7);
  // Loading never rewrites an existing file.
  EXPECT_EQ(ReadFile(root / "config.json"),
            R"({"Factory_URL": "http://f.example", "log_save_day": 7})");

  store.Set("web_port", 8123);
  ASSERT_TRUE(store.Write());
  const auto written = nlohmann::json::parse(ReadFile(root / "config.json"));
  // Six defaults plus log_save_day and web_port make eight. The file's Factory_URL takes the place
  // of the factory_url default instead of adding a ninth key, and is written back in lower case.
  EXPECT_EQ(written.size(), 8U);
  EXPECT_EQ(written["factory_url"], "http://f.example");
  EXPECT_EQ(written["web_port"], 8123);
  EXPECT_EQ(written["download_concurrent"], 5);
  EXPECT_FALSE(std::filesystem::exists(root / "config.json.tmp"));
}

TEST(InitConfigTest, TheStoredSpeedLimitIsAppliedToTheDownloadBudget) {
  testing::Sandbox root;
  WriteFile(root / "config.json", R"({"download_speed_limit": 300})");
  ASSERT_TRUE(InitConfig(root.path(), kNow));
  EXPECT_EQ(support::DownloadBandwidth().limit(), 300 * support::kBytesPerKB);
  // Loading again over a limit of 300 shows that text which is no number resets the budget to 0
  // instead of leaving the earlier limit in force.
  WriteFile(root / "config.json", R"({"download_speed_limit": "nonsense"})");
  ASSERT_TRUE(InitConfig(root.path(), kNow));
  EXPECT_EQ(support::DownloadBandwidth().limit(), 0);
}

TEST(InitConfigTest, UnreadableFilesAreFatalAndLeftAlone) {
  // An empty file, broken JSON, and valid JSON that is not an object. An existing empty file is an
  // error, not a first start, so no defaults are written over it.
  for (const std::string content : {"", "{oops", "[1,2]"}) {
    testing::Sandbox root;
    WriteFile(root / "config.json", content);
    auto config = InitConfig(root.path(), kNow);
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().message.starts_with("读取配置文件失败: ")) << config.error().message;
    EXPECT_EQ(ReadFile(root / "config.json"), content);
  }
}

TEST(DownloadWorkersTest, StartsFiveBelowOneAndNeverMoreThanTwenty) {
  // Values from 1 to 20 pass through unchanged. The largest 64-bit value guards the order of
  // steps: narrowed to a 32-bit int before the cap it would become -1 and give 5 workers, not 20.
  const std::pair<std::int64_t, int> cases[] = {
      {-3, 5},  {0, 5},   {1, 1},       {8, 8},
      {20, 20}, {21, 20}, {100000, 20}, {std::numeric_limits<std::int64_t>::max(), 20}};
  for (const auto& [stored, workers] : cases) EXPECT_EQ(DownloadWorkers(stored), workers) << stored;
}

TEST(ConfigStoreTest, TypedReadsConvertWhatIsStored) {
  testing::Sandbox dir;
  support::ConfigStore store(dir / "config.json");
  struct Case {
    nlohmann::json stored;
    std::int64_t as_int;
    std::string as_text;
    bool as_bool;
  };
  // Text converts to an integer even with spaces around it, but of the strings here only "true"
  // and "1" read as a true bool: "8" is false while the number 5 is true. Fractions are cut off,
  // so 2.9 reads as 2, and null reads as 0, empty text and false.
  const Case cases[] = {
      {"8", 8, "8", false},    {"abc", 0, "abc", false},  {5, 5, "5", true},
      {true, 1, "true", true}, {"true", 0, "true", true}, {" 12 ", 12, " 12 ", false},
      {nullptr, 0, "", false}, {2.9, 2, "2.9", true},     {"1", 1, "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    store.Set("Value", c.stored);
    EXPECT_EQ(store.GetInt("value"), c.as_int);
    EXPECT_EQ(store.GetString("VALUE"), c.as_text);
    EXPECT_EQ(store.GetBool("value"), c.as_bool);
  }
  EXPECT_EQ(store.GetInt("missing"), 0);
  EXPECT_EQ(store.GetString("missing"), "");
}

// A config.json edited by hand may hold numbers no 64-bit integer can take; they
// read as unconvertible instead of being cast (undefined) or wrapped.
TEST(ConfigStoreTest, NumbersBeyondSixtyFourBitsReadAsZero) {
  testing::Sandbox dir;
  // The value of c is 2^63, one more than the largest signed 64-bit integer, and d is 2^64 - 1,
  // which would wrap to -1. The last two are the counterpart: e is exactly the largest value that
  // fits, and f is a floating-point number within range, so both must convert.
  testing::WriteFile(dir / "config.json",
                     R"({"a": 1e300, "b": -1e300, "c": 9223372036854775808.0,)"
                     R"( "d": 18446744073709551615, "e": 9223372036854775807, "f": -2.5e18})");
  support::ConfigStore store(dir / "config.json");
  ASSERT_TRUE(store.Load().has_value());
  for (const char* key : {"a", "b", "c", "d"}) EXPECT_EQ(store.GetInt(key), 0) << key;
  EXPECT_EQ(store.GetInt("e"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(store.GetInt("f"), -2500000000000000000);
  // Only the integer reading gives up; the stored number still comes back as text with all its
  // digits.
  EXPECT_EQ(store.GetString("d"), "18446744073709551615");
}

TEST(ConfigStoreTest, ConcurrentSetsAndWritesAlwaysLeaveAWholeFile) {
  testing::Sandbox dir;
  support::ConfigStore store(dir / "config.json");
  store.SetDefault("download_dir", "/x");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 50; ++i) {
        store.Set("key" + std::to_string(t), i);
        ASSERT_TRUE(store.Write());
      }
    });
  }
  // Destroying the jthreads joins them, so the file is read only after the last write has
  // returned.
  threads.clear();
  const auto file = nlohmann::json::parse(ReadFile(dir / "config.json"));
  // Each thread ends by setting 49 and writing. A smaller number here would mean that a slower
  // write from another thread had put an older snapshot back over a newer one.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(file["key" + std::to_string(t)], 49);
}

// Stands in for the platform's folder sync and fails on each call; the reporter must receive this
// exact message.
Result<void> FailingFolderSync(const std::filesystem::path&) {
  return Fail("sync: input/output error");
}

// The file already holds the new settings when only the folder sync after the
// rename fails: the save counts as done, and a later write keeps the new values.
TEST(ConfigStoreTest, AFailedFolderSyncAfterTheRenameKeepsTheSavedValues) {
  testing::Sandbox dir;
  support::ConfigStore store(dir / "config.json");
  store.SetDefault("download_concurrent", 5);
  store.Set("download_concurrent", "3");
  ASSERT_TRUE(store.Write());
  std::vector<std::string> reported;
  platform::SetAfterRenameReporter([&](const Error& e) { reported.push_back(e.message); });
  platform::SetDirectorySyncForTesting(&FailingFolderSync);
  auto saved = store.SetAllAndWrite({{"download_concurrent", "8"}});
  // Both hooks come off before the first assertion on the result, because a failed ASSERT_TRUE
  // returns at once. That would leave later tests with a failing sync and a reporter that refers
  // to this test's destroyed vector.
  platform::SetDirectorySyncForTesting(nullptr);
  platform::SetAfterRenameReporter(nullptr);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(reported, std::vector<std::string>{"sync: input/output error"});
  EXPECT_EQ(store.GetInt("download_concurrent"), 8);
  store.Set("log_save_day", 7);
  ASSERT_TRUE(store.Write());
  // The setting was saved as text, so the file holds the string "8" although GetInt reads it as 8.
  EXPECT_EQ(nlohmann::json::parse(ReadFile(dir / "config.json"))["download_concurrent"], "8");
}

}  // namespace
}  // namespace quorvel::app
