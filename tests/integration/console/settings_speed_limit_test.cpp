// The download speed limit on the settings page: checked, stored, and applied to
// the shared download budget at once, downloads already running included.
#include <atomic>
#include <string>
#include <thread>

#include "settings_logs_fixture.h"
#include "support/bandwidth.h"
#include "support/http_client.h"

namespace quorvel::console {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class SettingsSpeedLimitTest : public SettingsLogsTest {
 protected:
  void SetUp() override {
    SettingsLogsTest::SetUp();
    config_.SetDefault("download_speed_limit", 0);
    support::SetDownloadSpeedLimit(0);
  }
  void TearDown() override {
    support::SetDownloadSpeedLimit(0);
    SettingsLogsTest::TearDown();
  }

  json SaveLimit(const std::string& value) {
    httplib::Params form = GoodForm();
    form.emplace("download_speed_limit", value);
    return Save(form);
  }
  json StoredLimit() {
    const json file = json::parse(testing::ReadFile(config_file()));
    return file.contains("download_speed_limit") ? file["download_speed_limit"] : json();
  }
};

TEST_F(SettingsSpeedLimitTest, ALimitIsCheckedStoredShownAndAppliedAtOnce) {
  Configure(sim_.base_url());
  StartConsole();
  auto page = http_->Get("/settings");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(R"(name="download_speed_limit" value="0")"), std::string::npos);
  EXPECT_NE(page->body.find("下载限速"), std::string::npos);

  EXPECT_EQ(SaveLimit(" 300 "), json({{"message", "设置保存成功"}}));
  EXPECT_EQ(StoredLimit(), 300);  // a number, not the entered text
  EXPECT_EQ(config_.GetInt("download_speed_limit"), 300);
  EXPECT_EQ(support::DownloadBandwidth().limit(), 300 * 1024);
  page = http_->Get("/settings");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(R"(name="download_speed_limit" value="300")"), std::string::npos);

  // Refused: nothing changes, neither the file nor the live budget.
  const std::string file_before = testing::ReadFile(config_file());
  for (const char* bad :
       {"", "-1", "-0", "abc", "1.5", "12abc", "+5", "1e3", "0x10", "99999999999999999999"}) {
    EXPECT_EQ(SaveLimit(bad),
              json({{"error", "下载限速必须是大于或等于0的整数（单位：KB/s，0表示不限速）"}}))
        << bad;
  }
  EXPECT_EQ(testing::ReadFile(config_file()), file_before);
  EXPECT_EQ(config_.GetInt("download_speed_limit"), 300);
  EXPECT_EQ(support::DownloadBandwidth().limit(), 300 * 1024);

  // A form without the field keeps the limit; 0 lifts it.
  EXPECT_EQ(Save(GoodForm()), json({{"message", "设置保存成功"}}));
  EXPECT_EQ(StoredLimit(), 300);
  EXPECT_EQ(support::DownloadBandwidth().limit(), 300 * 1024);
  EXPECT_EQ(SaveLimit("0"), json({{"message", "设置保存成功"}}));
  EXPECT_EQ(StoredLimit(), 0);
  EXPECT_EQ(support::DownloadBandwidth().limit(), 0);
}

TEST_F(SettingsSpeedLimitTest, ASavedLimitReachesADownloadAlreadyRunning) {
  Configure(sim_.base_url());
  StartConsole();
  ASSERT_EQ(SaveLimit("1"), json({{"message", "设置保存成功"}}));

  // A package download as the worker makes it: a client with default options.
  const factorysim::OrderLine line = sim_.OrdersFor("2026-03-02").at(0);
  std::atomic<std::size_t> received{0};
  std::atomic<bool> done{false};
  std::jthread download([&] {
    support::HttpClient client;
    support::HttpRequest request;
    request.url = sim_.package_url(line);
    support::HttpSink sink;
    sink.on_data = [&](std::string_view piece) {
      received += piece.size();
      return true;
    };
    (void)client.Stream(request, sink);
    done = true;
  });
  ASSERT_TRUE(testing::WaitFor([&] { return received > 0; }));
  // At 1 KB/s the package (some 200 KB) takes minutes.
  EXPECT_FALSE(testing::WaitFor([&] { return done.load(); }, 300ms));

  ASSERT_EQ(SaveLimit("0"), json({{"message", "设置保存成功"}}));
  ASSERT_TRUE(testing::WaitFor([&] { return done.load(); }));
  auto archive = sim_.PackageArchive(factorysim::Server::PackageFileName(line));
  ASSERT_TRUE(archive);
  EXPECT_EQ(received, std::filesystem::file_size(*archive));
}

}  // namespace
}  // namespace quorvel::console
