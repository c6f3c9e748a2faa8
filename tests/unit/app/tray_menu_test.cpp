// The notice after a cycle that downloaded packages, as the headless tray tells
// it (one info line in the log), and a click on the notice.
#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "logging/logger.h"
#include "platform/tray.h"
#include "support/config_store.h"
#include "testing/log_text.h"
#include "testing/testing.h"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;

class TrayNoticeTest : public ::testing::Test {
 protected:
  std::string LogText() { return testing::LogText(*logger_); }

  testing::Sandbox box_;
  std::unique_ptr<logging::Logger> logger_ = [this] {
    fs::create_directories(box_ / "logs");
    return std::make_unique<logging::Logger>(box_ / "logs");
  }();
  support::ConfigStore store_{box_ / "config.json"};
  platform::Tray tray_;
  TrayMenu menu_{
      {.tray = &tray_,
       .store = &store_,
       .logger = logger_.get(),
       .console_link = [](const std::string& page) { return "http://127.0.0.1:4321" + page; },
       .check_login = {}}};
};

TEST_F(TrayNoticeTest, WithoutANotificationAreaTheSummaryIsOneInfoLine) {
  struct Case {
    int finished, failed;
    const char* line;  // the whole entry after the time stamp; null: nothing logged
  };
  const Case cases[] = {
      {3, 0, "\tINFO\t已下载 3 个订单包\t{\"finished\": 3, \"failed\": 0}\n"},
      {0, 2, "\tINFO\t2 个下载失败\t{\"finished\": 0, \"failed\": 2}\n"},
      {4, 1, "\tINFO\t已下载 4 个订单包，1 个下载失败\t{\"finished\": 4, \"failed\": 1}\n"},
      {0, 0, nullptr},
  };
  for (const auto& c : cases) {
    const std::size_t before = LogText().size();
    menu_.ShowDownloadNotice(c.finished, c.failed);
    const std::string added = LogText().substr(before);
    if (c.line == nullptr) {
      EXPECT_EQ(added, "") << c.finished << "/" << c.failed;
      continue;
    }
    // One entry: "<local time>\tINFO\t<text>\t<fields>\n".
    const auto tab = added.find('\t');
    ASSERT_NE(tab, std::string::npos) << added;
    EXPECT_EQ(added.substr(tab), c.line);
  }
}

TEST_F(TrayNoticeTest, ALostLoginIsOneNoticeBesideTheIcon) {
  menu_.ShowLoginLostNotice();
  const auto notices = tray_.Notices();
  EXPECT_EQ(notices.count, 1);
  EXPECT_EQ(notices.title, "Quorvel Helper");
  EXPECT_EQ(notices.text, "登录已失效，请重新登录");
}

TEST_F(TrayNoticeTest, ClickingTheNoticeOpensItsPage) {
#ifdef _WIN32
  GTEST_SKIP() << "the browser stand-in is a shell script found on PATH; on Windows the page "
                  "opens through ShellExecuteW (scripts/test-windows checks that under Wine)";
#else
  fs::create_directories(box_ / "bin");
  const fs::path opened = box_ / "opened";
  testing::WriteFile(box_ / "bin" / "xdg-open",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + opened.string() + "\"\n");
  fs::permissions(box_ / "bin" / "xdg-open", fs::perms(0755));
  const std::string old_path = std::getenv("PATH");                       // NOLINT
  setenv("PATH", ((box_ / "bin").string() + ":" + old_path).c_str(), 1);  // NOLINT

  menu_.OnReady();
  // The page of the notice shown last: downloads after a summary, login after a lost login.
  struct Case {
    std::function<void()> show;
    const char* page;
  };
  const Case cases[] = {
      {[this] { menu_.ShowDownloadNotice(1, 0); }, "http://127.0.0.1:4321/downloads\n"},
      {[this] { menu_.ShowLoginLostNotice(); }, "http://127.0.0.1:4321/login\n"}};
  bool clicked = true;
  for (const Case& c : cases) {
    c.show();
    // A click that arrives before the click loop waits is dropped, as the tray's are,
    // so the test clicks until the page opens (a late click of the case before may
    // still open that case's page first). The stand-in's ">>" creates the file
    // before printf fills it: wait for a whole line.
    clicked = clicked && testing::WaitFor([&] {
                tray_.Click(platform::Tray::kNoticeClicked);
                return testing::ReadFile(opened).find(c.page) != std::string::npos;
              });
    EXPECT_NE(testing::ReadFile(opened).find(c.page), std::string::npos) << c.page;
  }
  setenv("PATH", old_path.c_str(), 1);  // NOLINT
  ASSERT_TRUE(clicked);
#endif
}

}  // namespace
}  // namespace quorvel::app
