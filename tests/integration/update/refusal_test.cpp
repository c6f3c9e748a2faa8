// The start-up self-update of the external updater refuses what the release
// key did not sign, a package holding anything but the updater, and a redirect
// to plain http: each leaves every installed file as it was.
#include <gtest/gtest.h>

#include "update/update.h"
#include "update_fixture.h"

namespace quorvel::update::test {
namespace {

class UpdaterRefusalTest : public ExternalUpdaterTest {
 protected:
  void SetUp() override {
    ExternalUpdaterTest::SetUp();
    if (HasFatalFailure()) return;
    InstallFakeUpdater(root(), std::string(kExecName), "1.9");
    old_updater_ = testing::ReadFile(Exe());
  }
  /// Publishes version `version` of the updater whose package holds `content`.
  void Publish(const std::string& version, const std::map<std::string, std::string>& content,
               const std::string& file_path = "pkg/k.zip") {
    const auto d = PublishPackage("k.zip", content);
    WriteVersionFile(kUpdaterProductKey, VersionIni(version, file_path, d));
  }

  std::string old_updater_;
};

// The package would point config.json (the factory address, and so the login
// token) elsewhere and replace the program: the whole update is skipped.
TEST_F(UpdaterRefusalTest, APackageHoldingConfigAndTheProgramChangesNothing) {
  const std::string config = R"({"factory_url": "https://factory.example", "web_port": 8090})";
  testing::WriteFile(root() / "config.json", config);
  testing::WriteFile(root() / std::string(kProgramExecName), "the running program");
  Publish("2.0.0", {{std::string(kExecName), "updater 2.0.0"},
                    {"config.json", R"({"factory_url": "https://attacker.example"})"},
                    {std::string(kProgramExecName), "another program"}});
  auto r = MakeUpdater()->CheckUpdate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "升级失败,kavupdate升级包含有不允许安装的文件:config.json(配置文件),已跳过本次更新");
  EXPECT_EQ(testing::ReadFile(root() / "config.json"), config);
  EXPECT_EQ(testing::ReadFile(root() / std::string(kProgramExecName)), "the running program");
  EXPECT_EQ(testing::ReadFile(Exe()), old_updater_) << "not even the updater is replaced";
}

TEST_F(UpdaterRefusalTest, AVersionFileTheReleaseKeyDidNotSignForTheUpdaterIsRefused) {
  Publish("2.0.0", {{std::string(kExecName), "updater 2.0.0"}});
  const std::string refused = "更新被拒绝:";
  struct Case {
    std::string mode;
    std::string want;
  };
  const Case cases[] = {
      {"none", refused + "版本文件没有签名(sig、key)"},
      {"otherkey", refused + "版本文件的签名密钥不受信任(key="},
      {"otherproduct", refused + "版本文件是为其他产品(" + std::string(kProductKey) +
                           ")签名的,不是" + std::string(kUpdaterProductKey)},
      {"tamper-version", refused + "版本文件签名无效,内容可能被篡改"},
      {"tamper-sha256", refused + "版本文件签名无效,内容可能被篡改"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = MakeUpdater(base() + "/_sign/" + c.mode)->CheckUpdate();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with(c.want)) << r.error().message;
  }
  EXPECT_EQ(PackageRequests(), 0);
  EXPECT_EQ(testing::ReadFile(Exe()), old_updater_);

  // Signed, but older than the updater reports: nothing is fetched.
  Publish("1.5.0", {{std::string(kExecName), "updater 1.5.0"}});
  auto older = MakeUpdater()->CheckUpdate();
  ASSERT_TRUE(older.has_value()) << older.error().message;
  EXPECT_FALSE(*older);
  EXPECT_EQ(PackageRequests(), 0);
  EXPECT_EQ(testing::ReadFile(Exe()), old_updater_);
}

TEST_F(UpdaterRefusalTest, TheDownloadStopsAtTheSignedSizeAndFollowsNoRedirectToHttp) {
  const auto d = PublishPackage("k.zip", {{std::string(kExecName), "updater 2.0.0"}});
  const std::string package = testing::ReadFile(files() / "pkg" / "k.zip");
  WriteVersionFile(kUpdaterProductKey, VersionIni("2.0.0", "pkg/k.zip", d) +
                                           "size = " + std::to_string(d.size - 1) + "\n");
  auto r = MakeUpdater()->CheckUpdate();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "下载文件失败:更新被拒绝:服务器发送的升级包超过版本文件所写的大小(" +
                                   std::to_string(d.size - 1) + "字节)");

  PlainHttpServer plain(package);
  WriteVersionFile(
      kUpdaterProductKey,
      VersionIni("2.0.0", "_fault/redirect-http-" + std::to_string(plain.port()) + "/pkg/k.zip",
                 d));
  r = MakeUpdater()->CheckUpdate();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("下载文件失败:")) << r.error().message;
  EXPECT_EQ(plain.requests(), 0) << "the redirect to plain http is not followed";
  EXPECT_EQ(testing::ReadFile(Exe()), old_updater_);

  // The same package over https is installed.
  WriteVersionFile(kUpdaterProductKey, VersionIni("2.0.0", "_fault/redirect/pkg/k.zip", d));
  r = MakeUpdater()->CheckUpdate();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(testing::ReadFile(Exe()), "updater 2.0.0");
}

}  // namespace
}  // namespace quorvel::update::test
