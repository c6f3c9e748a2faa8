/*
 * Runs updateAutoStart against a Linux desktop entry inside the test's own folder and checks the
 * entry file and the log after each change of auto_start. Failures are observed only through the
 * log. The last test reaches the same function through a settings save, whose update_auto_start
 * hook hands over the store that the save has just filled.
 */
#include "platform/autostart.h"

#include <cstdlib>
#include <string>

#include "settings_logs_fixture.h"

namespace quorvel::console {
namespace {

// XDG_CONFIG_HOME is process-wide, so it points into box_ only between SetUp and TearDown, and the
// user's own entries stay untouched.
class UpdateAutoStartTest : public SettingsLogsTest {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "reads the Linux entry file; WindowsAutoStartTest checks the Run value";
#else
    SettingsLogsTest::SetUp();
    ::setenv("XDG_CONFIG_HOME", (box_ / "xdg").c_str(), 1);
#endif
  }
  // GoogleTest runs TearDown even after a skip in SetUp, so on Windows the base tear-down is left
  // out too: its SetUp never ran.
  void TearDown() override {
#ifndef _WIN32
    ::unsetenv("XDG_CONFIG_HOME");
    SettingsLogsTest::TearDown();
#endif
  }
  [[nodiscard]] std::filesystem::path entry_file() const {
    return box_ / "xdg" / "autostart" / "quorvels.desktop";
  }
};

TEST_F(UpdateAutoStartTest, AddsAndRemovesTheEntryAsTheSettingSays) {
  config_.Set("auto_start", true);
  updateAutoStart(config_, *logger_, (root() / "quorvels").string());
  const std::string entry = testing::ReadFile(entry_file());
  EXPECT_NE(entry.find("Exec=\"" + (root() / "quorvels").string() + "\"\n"), std::string::npos)
      << entry;
  EXPECT_NE(LogText().find("\tINFO\t更新开机启动设置\t{\"autoStart\": true}"), std::string::npos);

  config_.Set("auto_start", false);
  updateAutoStart(config_, *logger_, (root() / "quorvels").string());
  EXPECT_FALSE(std::filesystem::exists(entry_file()));
  EXPECT_NE(LogText().find("\tINFO\t更新开机启动设置\t{\"autoStart\": false}"), std::string::npos);
  // Nothing left to remove is no failure.
  updateAutoStart(config_, *logger_, (root() / "quorvels").string());
  EXPECT_EQ(LogText().find("\tERROR\t"), std::string::npos) << LogText();
}

TEST_F(UpdateAutoStartTest, FailuresAreLoggedOnly) {
  updateAutoStart(config_, *logger_, "");
  EXPECT_NE(LogText().find("\tERROR\t获取可执行文件路径失败\t{\"error\": "), std::string::npos);

  // The entry's folder cannot be made.
  testing::WriteFile(box_ / "xdg" / "autostart", "a file");
  config_.Set("auto_start", true);
  updateAutoStart(config_, *logger_, "quorvels");
  // The message text speaks of a registry entry on Linux too.
  EXPECT_NE(LogText().find("\tERROR\t添加注册表项失败\t{\"error\": "), std::string::npos);

  // The entry's place holds a folder that cannot be removed as a file.
  std::filesystem::remove(box_ / "xdg" / "autostart");
  // The child "x" matters: an empty folder could still go in a plain remove, a filled one cannot.
  std::filesystem::create_directories(entry_file() / "x");
  config_.Set("auto_start", false);
  updateAutoStart(config_, *logger_, "quorvels");
  EXPECT_NE(LogText().find("\tERROR\t删除注册表项失败\t{\"error\": "), std::string::npos);
}

TEST_F(UpdateAutoStartTest, ASuccessfulSaveUpdatesTheEntry) {
  StartConsole();
  // The console's own hook counts; this one is the real update behind the save.
  auto routes = MakeSettingsRoutes({
      .config = config_,
      .factory_url = factory_url_,
      .client = *client_,
      .logger = *logger_,
      .update_auto_start = [this] { updateAutoStart(config_, *logger_, "/opt/q/quorvels"); },
      .make_probe_client = {},
  });
  httplib::Request req;
  for (const auto& [k, v] : GoodForm()) req.params.emplace(k, v);
  httplib::Response res;
  routes.save_settings(req, res);
  EXPECT_EQ(nlohmann::json::parse(res.body), nlohmann::json({{"message", "设置保存成功"}}));
  // The entry appears only if the hook runs after auto_start is stored, as updateAutoStart reads
  // it from config_.
  EXPECT_NE(testing::ReadFile(entry_file()).find("Exec=\"/opt/q/quorvels\""), std::string::npos);
}

}  // namespace
}  // namespace quorvel::console
