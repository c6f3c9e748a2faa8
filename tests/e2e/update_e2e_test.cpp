// The updater in the running program: the start-up self-update of the external
// updater, and the console's check, download stream and hand-off, against the
// update-sim HTTPS server (QUORVEL_UPDATE_BASE / QUORVEL_CA_BUNDLE).
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "update_program_fixture.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using update::kExecName;
using update::kProductKey;
using update::kUpdaterProductKey;
using update::test::MakePackage;

class UpdateE2ETest : public UpdateProgramTest {
 protected:
  /// Publishes a version file for `product` whose package holds `content`.
  void Publish(std::string_view product, const std::string& version, const std::string& package,
               const std::map<std::string, std::string>& content) {
    const fs::path archive = files() / "pkg" / package;
    MakePackage(archive, content);
    WriteVersionFile(product, version, "pkg/" + package, archive);
  }
};

TEST_F(UpdateE2ETest, StartUpInstallsAMissingExternalUpdater) {
  // The package holds the updater alone (anything more is refused); the stand-in
  // answers its default version.
  Publish(kUpdaterProductKey, "2.0.0", "kavupdate.zip",
          {{std::string(kExecName), ReadFile(QUORVEL_FAKE_KAVUPDATE)}});
  auto child = StartProgram();
  ASSERT_TRUE(WaitFor([&] { return child->Stdout().find("更新完成") != std::string::npos; },
                      std::chrono::seconds(30)))
      << child->Stdout();
  const fs::path updater = root() / std::string(kExecName);
  EXPECT_EQ(fs::status(updater).permissions() & fs::perms::all, fs::perms(0755));
  std::string out;
  ChildProcess::Options options;
  options.output_dir = sandbox_.path();
  EXPECT_EQ(RunToEnd({updater.string(), "version"}, options, &out), 0);
  EXPECT_EQ(out, "1.0.0\n");
}

TEST_F(UpdateE2ETest, ConsoleChecksDownloadsAndHandsOffThenTheProgramEnds) {
  // The external updater is current, so start-up downloads nothing for it.
  update::test::InstallFakeUpdater(root(), std::string(kExecName), "2.0.0");
  Publish(kUpdaterProductKey, "2.0.0", "kavupdate.zip", {{"unused", "x"}});
  Publish(kProductKey, "1.3.0", "quorvels-1.3.0.zip", {{"quorvels", "new program"}});
  auto child = StartProgram();
  const int port = WebPort();
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  // As the page's script, with the launch key for its session cookie.
  client.set_default_headers({{"X-Requested-With", "XMLHttpRequest"}, KeyHeader()});

  // Until start-up has made the updater object the check answers 500.
  std::string check_body;
  ASSERT_TRUE(WaitFor([&] {
    auto check = client.Get("/api/checkUpdate");
    if (!check || check->status != 200) return false;
    check_body = check->body;
    return true;
  }));
  const auto checked = nlohmann::json::parse(check_body);
  EXPECT_EQ(checked["code"], 201) << check_body;
  EXPECT_EQ(checked["data"]["Version"], "1.3.0");

  auto stream = client.Get("/api/downloadUpdate");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_TRUE(stream->body.ends_with(
      "data: {\"status\":\"complete\",\"progress\":100,\"message\":\"下载完成\",\"total\":0}\n\n"))
      << stream->body;

  auto handoff = client.Get("/api/doUpdate");
  ASSERT_TRUE(handoff);
  EXPECT_EQ(handoff->body, R"({"code":200,"msg":"更新成功"})");
  EXPECT_EQ(child->Wait(std::chrono::seconds(10)), 0);

  const fs::path record = root() / (std::string(kExecName) + ".handoff");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(record); }));
  const auto config = nlohmann::ordered_json::parse(update::test::Base64Decode(ReadFile(record)));
  EXPECT_EQ(config["file"], checked["data"]["TempFile"]);
  EXPECT_EQ(config["dist"], root().string());
  EXPECT_EQ(config["wait_pid"], 110);
  EXPECT_EQ(config["run_shell"], nlohmann::ordered_json::array({(root() / "quorvels").string()}));
}

// An updater package that would also replace config.json (the factory address,
// and so the login token) and the program is skipped as a whole, and the log
// says so.
TEST_F(UpdateE2ETest, StartUpRefusesAnUpdaterPackageHoldingConfigAndTheProgram) {
  const fs::path updater =
      update::test::InstallFakeUpdater(root(), std::string(kExecName), "1.0.0");
  const std::string old_updater = ReadFile(updater);
  const std::string program = ReadFile(exe());
  Publish(kUpdaterProductKey, "2.0.0", "kavupdate.zip",
          {{std::string(kExecName), "new updater"},
           {"config.json", R"({"factory_url": "https://attacker.example"})"},
           {exe().filename().string(), "another program"}});
  auto child = StartProgram();
  ASSERT_GT(WebPort(), 0);
  const std::string config = ReadFile(root() / "config.json");
  auto logs = [&] {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root() / "runtime" / "logs", ec)) {
      if (e.is_regular_file()) text += ReadFile(e.path());
    }
    return text;
  };
  const std::string refusal =
      "升级失败,kavupdate升级包含有不允许安装的文件:config.json(配置文件),已跳过本次更新";
  ASSERT_TRUE(
      WaitFor([&] { return logs().find(refusal) != std::string::npos; }, std::chrono::seconds(30)))
      << child->Stdout() << logs();
  EXPECT_NE(logs().find("kavupdate更新失败"), std::string::npos);
  EXPECT_EQ(ReadFile(root() / "config.json"), config);
  EXPECT_EQ(config.find("attacker"), std::string::npos);
  EXPECT_EQ(ReadFile(exe()), program);
  EXPECT_EQ(ReadFile(updater), old_updater);
}

}  // namespace
}  // namespace quorvel::testing
