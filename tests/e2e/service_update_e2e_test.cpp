// The console's update of a program run by systemd (INVOCATION_ID set, as the
// units set it): the verified package is kept as pending and the program ends
// with the status the units restart on; the restarted program checks the
// package again, installs its own files and becomes the new version. The
// version files are signed by scripts/sign-update with the test key, as a
// release is signed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "update/pending_install.h"
#include "update_program_fixture.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using update::kExecName;
using update::kProductKey;
using update::kRestartToInstallStatus;
using update::kUpdaterProductKey;
using update::test::MakePackage;

// Stands in for the new program: answers "version", and on a normal start
// records that it ran, under which service invocation, and ends.
constexpr std::string_view kNewProgram =
    "#!/bin/sh\n"
    "if [ \"$1\" = version ]; then printf 1.3.0; exit 0; fi\n"
    "echo \"$INVOCATION_ID\" > \"$(dirname \"$0\")/new-version-started\"\n";

class ServiceUpdateTest : public UpdateProgramTest {
 protected:
  void SetUp() override {
    UpdateProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    update::test::InstallFakeUpdater(root(), std::string(kExecName), "2.0.0");
    Publish(kUpdaterProductKey, "2.0.0", "kavupdate.zip", {{"unused", "x"}});
    // config.json in a program package must never reach the install folder.
    Publish(kProductKey, "1.3.0", "quorvels-1.3.0.tar.gz",
            {{"quorvels", std::string(kNewProgram)},
             {"README.md", "new readme"},
             {"config.json", R"({"factory_url": "https://elsewhere.invalid"})"}});
  }

  void Publish(std::string_view product, const std::string& version, const std::string& package,
               const std::map<std::string, std::string>& content) {
    const fs::path dir = files() / std::string(product);
    MakePackage(dir / package, content);
    WriteVersionFile(product, version, std::string(product) + "/" + package, dir / package);
    ChildProcess::Options options;
    options.output_dir = sandbox_ / "sign";
    fs::create_directories(options.output_dir);
    std::string out;
    ASSERT_EQ(RunToEnd({"/bin/bash", QUORVEL_SOURCE_DIR "/scripts/sign-update", "--key",
                        QUORVEL_SOURCE_DIR "/tests/keys/update-test.pem",
                        (dir / "version.ini").string(), (dir / package).string()},
                       options, &out),
              0)
        << out;
  }

  /// The program as systemd starts it; its output goes to sandbox/<name>.
  std::unique_ptr<ChildProcess> StartService(const std::string& name) {
    auto options = UpdateOptions();
    options.output_dir = sandbox_ / name;
    fs::create_directories(options.output_dir);
    options.env["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
    return StartProgram(options);
  }

  /// Check, download and 立即更新 through the console, as the page does; the
  /// program must then end with the restart status. With `refusal`, 立即更新 runs
  /// while the install folder is read-only and its reply is stored there.
  void UpdateThroughConsole(std::string* refusal = nullptr) {
    auto child = StartService("first");
    const int port = WebPort();
    ASSERT_GT(port, 0);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    client.set_default_headers({{"X-Requested-With", "XMLHttpRequest"}, KeyHeader()});
    std::string body;
    ASSERT_TRUE(WaitFor([&] {
      auto check = client.Get("/api/checkUpdate");
      if (!check || check->status != 200) return false;
      body = check->body;
      return true;
    }));
    ASSERT_EQ(nlohmann::json::parse(body)["code"], 201) << body;
    auto stream = client.Get("/api/downloadUpdate");
    ASSERT_TRUE(stream);
    ASSERT_NE(stream->body.find("\"status\":\"complete\""), std::string::npos) << stream->body;
    if (refusal != nullptr) {
      // A unit whose ReadWritePaths= leaves the program's own folder read-only.
      fs::permissions(root(), fs::perms(0555));
      auto refused = client.Get("/api/doUpdate");
      fs::permissions(root(), fs::perms(0755));
      ASSERT_TRUE(refused);
      *refusal = refused->body;
      EXPECT_TRUE(child->Running());
      child->Terminate();
      EXPECT_EQ(child->Wait(), 0);
      return;
    }
    auto update = client.Get("/api/doUpdate");
    ASSERT_TRUE(update);
    EXPECT_EQ(update->body, R"({"code":200,"msg":"更新成功"})");
    EXPECT_EQ(child->Wait(std::chrono::seconds(15)), kRestartToInstallStatus) << child->Stdout();
    // The external updater was not started: it would die with the service.
    EXPECT_FALSE(fs::exists(root() / (std::string(kExecName) + ".handoff")));
    EXPECT_TRUE(fs::exists(update::PendingDir(root()) / "version.ini"));
  }
};

TEST_F(ServiceUpdateTest, UpdateEndsWithTheRestartStatusAndTheRestartRunsTheNewVersion) {
  ASSERT_NO_FATAL_FAILURE(UpdateThroughConsole());
  const std::string config_before = ReadFile(root() / "config.json");

  auto restarted = StartService("second");
  // The same process becomes the new program, which records its start and ends.
  EXPECT_EQ(restarted->Wait(std::chrono::seconds(30)), 0) << restarted->Stdout();
  EXPECT_EQ(ReadFile(root() / "new-version-started"), "0123456789abcdef0123456789abcdef\n");
  std::string out;
  ChildProcess::Options options;
  options.output_dir = sandbox_ / "version";
  fs::create_directories(options.output_dir);
  EXPECT_EQ(RunToEnd({exe().string(), "version"}, options, &out), 0);
  EXPECT_EQ(out, "1.3.0");
  EXPECT_EQ(ReadFile(root() / "README.md"), "new readme");
  EXPECT_EQ(ReadFile(root() / "config.json"), config_before);
  EXPECT_FALSE(fs::exists(update::PendingDir(root())));
  EXPECT_NE(restarted->Stdout().find("升级已安装: 1.3.0"), std::string::npos)
      << restarted->Stdout();
}

TEST_F(ServiceUpdateTest, AServiceThatCannotReplaceItsProgramRefusesNamingTheManualUpgrade) {
  std::string reply;
  ASSERT_NO_FATAL_FAILURE(UpdateThroughConsole(&reply));
  const auto body = nlohmann::json::parse(reply);
  EXPECT_EQ(body["code"], 100) << reply;
  EXPECT_NE(body["msg"].get<std::string>().find("README.md"), std::string::npos) << reply;
  EXPECT_FALSE(fs::exists(update::PendingDir(root()) / "version.ini"));
  EXPECT_FALSE(fs::exists(root() / (std::string(kExecName) + ".handoff")));
}

// What a local attacker (or a damaged disk) may change between the keep and
// the next start; each is refused by the check the download passed.
struct PendingTamper {
  const char* name;
  void (*apply)(const fs::path& pending_dir);
};

void PrintTo(const PendingTamper& tamper, std::ostream* os) { *os << tamper.name; }

class PendingRefusalTest : public ServiceUpdateTest,
                           public ::testing::WithParamInterface<PendingTamper> {};

TEST_P(PendingRefusalTest, IsDeletedAndLoggedAndTheOldVersionRuns) {
  ASSERT_NO_FATAL_FAILURE(UpdateThroughConsole());
  const std::string program_before = ReadFile(exe());
  GetParam().apply(update::PendingDir(root()));

  auto restarted = StartService("second");
  // The refusal comes first, then the old version's start goes on.
  ASSERT_TRUE(WaitFor([&] {
    return restarted->Stdout().find("初始化日志完成") != std::string::npos;
  })) << restarted->Stdout();
  EXPECT_NE(restarted->Stdout().find("待安装的升级被拒绝"), std::string::npos)
      << restarted->Stdout();
  EXPECT_TRUE(restarted->Running());
  EXPECT_EQ(ReadFile(exe()), program_before);
  EXPECT_FALSE(fs::exists(update::PendingDir(root())));
  EXPECT_FALSE(fs::exists(root() / "new-version-started"));
  restarted->Terminate();
  EXPECT_EQ(restarted->Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Tampered, PendingRefusalTest,
    ::testing::Values(PendingTamper{"PackageChanged",
                                    [](const fs::path& dir) {
                                      const fs::path package =
                                          dir / "1.3.0" / "quorvels-1.3.0.tar.gz";
                                      WriteFile(package, ReadFile(package) + "x");
                                    }},
                      // Digests still match: only the signature tells that the file was changed.
                      PendingTamper{"VersionFileRaisedItsVersion",
                                    [](const fs::path& dir) {
                                      std::string ini = ReadFile(dir / "version.ini");
                                      ini.replace(ini.find("version = 1.3.0"), 15,
                                                  "version = 1.4.0");
                                      WriteFile(dir / "version.ini", ini);
                                      fs::rename(dir / "1.3.0", dir / "1.4.0");
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::testing
