// The settings page and the log viewer of the running program, driven in
// headless Chromium by settings_logs.browser.mjs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/program_fixture.h"
#include "factory_sim.h"
#include "support/time_format.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

std::string DayKey(int offset) {
  const auto today = support::LocalDate(support::Clock::now());
  // Going through sys_days lets the offset cross month and year ends: -1 on 1 March gives the last
  // day of February.
  return "app-" + support::FormatDate(std::chrono::year_month_day{
                      std::chrono::sys_days(today) + std::chrono::days(offset)});
}

class SettingsLogsBrowserTest : public ProgramTest {
 protected:
  nlohmann::json Config() {
    try {
      return nlohmann::json::parse(ReadFile(root() / "config.json"));
    } catch (const nlohmann::json::exception&) {
      return {};  // read while it was being replaced
    }
  }
};

TEST_F(SettingsLogsBrowserTest, FirstStartSettingsSaveAndLogViewerWorkInTheBrowser) {
  factorysim::Server factory;
  factorysim::Server wrong;
  ASSERT_TRUE(factory.Start());
  ASSERT_TRUE(wrong.Start());
  // This server still answers with HTTP 200 and code 200, so only the data inside the reply can
  // set it apart from the other one.
  wrong.SetRawReply("/client/user/hello", 200, "application/json",
                    R"({"code":200,"msg":"ok","data":{"msg":"hi","version":"0.1.0"}})");

  const fs::path logs = root() / "runtime" / "logs";
  fs::create_directories(logs);
  // Fields are separated by tabs. The markup must show up as text: if the page inserted it as HTML
  // and ran it, window.qvInjected would be set.
  WriteFile(logs / (DayKey(0) + ".log"),
            "2026-01-01 08:00:00.000\tINFO\tready\t{\"a\":1}\n"
            "2026-01-01 08:00:01.000\tERROR\t<script>window.qvInjected = 1</script>\n"
            "2026-01-01 08:00:02.000\tWARN\t<b>not bold</b> errors\n");
  WriteFile(logs / (DayKey(-1) + ".log"), "2026-01-01 08:00:00.000\tWARN\tyesterday's line\n");
  WriteFile(logs / "app-2001-01-01.log", "deleted while the page is open\n");

  ChildProcess::Options options = Options();
  // Keeps the autostart entry inside the sandbox, where it is read back below, and out of the real
  // user's configuration.
  options.env["XDG_CONFIG_HOME"] = (sandbox_ / "xdg").string();
  auto program = std::make_unique<ChildProcess>(std::vector<std::string>{exe().string()}, options);
  int port = 0;
  ASSERT_TRUE(WaitFor([&] {
    port = Config().value("web_port", 0);
    return port > 0;
  })) << program->Stdout() << program->Stderr();

  const fs::path shots = BinaryDir() / "screenshots" / "settings_logs";
  ChildProcess::Options browser = Options();
  // The program is still running with the default output folder, so the script gets its own.
  browser.output_dir = sandbox_ / "browser";
  fs::create_directories(browser.output_dir);
  browser.env["QV_BASE"] = "http://127.0.0.1:" + std::to_string(port);
  browser.env["QV_FACTORY"] = factory.base_url();
  browser.env["QV_WRONG_FACTORY"] = wrong.base_url();
  browser.env["QV_LOG_DIR"] = logs.string();
  browser.env["QV_TODAY"] = DayKey(0);
  browser.env["QV_YESTERDAY"] = DayKey(-1);
  browser.env["QV_GONE"] = "app-2001-01-01";
  browser.env["QV_SHOTS"] = shots.string();
  ChildProcess node({"node", QUORVEL_BROWSER_SCRIPT}, browser);
  const auto status = node.Wait(std::chrono::seconds(150));
  EXPECT_EQ(status, 0) << node.Stdout() << node.Stderr() << "\nscreenshots: " << shots;

  // What the successful save left behind.
  const nlohmann::json config = Config();
  EXPECT_EQ(config.value("factory_url", ""), factory.base_url());
  // Stored as a string, unlike log_save_day: value() throws if the stored type cannot convert to
  // the default's.
  EXPECT_EQ(config.value("download_concurrent", ""), "8");
  EXPECT_EQ(config.value("log_save_day", 0), 30);
  EXPECT_EQ(config.value("auto_start", false), true);
  const std::string entry = ReadFile(sandbox_ / "xdg" / "autostart" / "quorvels.desktop");
  EXPECT_NE(entry.find("Exec=\"" + exe().string() + "\"\n"), std::string::npos) << entry;

  program->Terminate();
  EXPECT_EQ(program->Wait(), 0);
}

}  // namespace
}  // namespace quorvel::testing
