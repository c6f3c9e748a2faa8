// The update notice, progress bar and hand-off in a real browser: headless
// Chromium driven through chromedriver (WebDriver over HTTP) against the running
// program and the update-sim HTTPS server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "update_program_fixture.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using update::kExecName;
using update::kProductKey;
using update::kUpdaterProductKey;

/// The few WebDriver commands the test needs.
class Browser {
 public:
  // Does not throw when the driver or browser fails to come up in time; session_ then stays empty,
  // so ok() must be checked before any command is sent.
  explicit Browser(const fs::path& dir) {
    fs::create_directories(dir);
    ChildProcess::Options options;
    options.output_dir = dir;
    driver_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/chromedriver", "--port=0"}, options);
    // Port 0 lets chromedriver pick a free port, which is then read from this line of its output.
    constexpr std::string_view kStarted = "started successfully on port ";
    WaitFor([&] { return driver_->Stdout().find(kStarted) != std::string::npos; });
    const std::string out = driver_->Stdout();
    const auto at = out.find(kStarted);
    if (at == std::string::npos) return;
    // atoi stops at the first character that is not a digit, so "port 41231." gives 41231.
    port_ = std::atoi(out.c_str() + at + kStarted.size());
    http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    http_->set_read_timeout(60, 0);
    WaitFor([&] {
      auto r = http_->Get("/status");
      return r && r->body.find("\"ready\":true") != std::string::npos;
    });
    // The profile lies under `dir`, so each Browser given its own folder starts without stored
    // page state, such as an earlier notice time.
    const json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"goog:chromeOptions",
             {{"binary", "/usr/bin/chromium"},
              {"args",
               {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--user-data-dir=" + (dir / "profile").string()}}}}}}}}};
    // A failed request comes back as an empty object, and a WebDriver error has a value without
    // sessionId; both leave session_ empty.
    json created = Post("/session", caps);
    if (created.contains("value") && created["value"].is_object()) {
      session_ = created["value"].value("sessionId", "");
    }
  }
  // Ends the session while the driver still runs, since members are destroyed only after this
  // body. A non-empty session_ implies that http_ is set.
  ~Browser() {
    if (!session_.empty()) http_->Delete("/session/" + session_);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  [[nodiscard]] bool ok() const { return !session_.empty(); }

  void Open(const std::string& url) { Command("/url", {{"url", url}}); }
  // The script runs as a function body, so it needs its own `return` to give a value back; without
  // one the result is null.
  json Run(const std::string& script) {
    json reply = Command("/execute/sync", {{"script", script}, {"args", json::array()}});
    return reply.contains("value") ? reply["value"] : json();
  }
  void Click(const std::string& css) {
    json found = Command("/element", {{"using", "css selector"}, {"value", css}});
    if (!found.contains("value") || !found["value"].is_object() || found["value"].empty()) {
      ADD_FAILURE() << "no element " << css << ": " << found.dump();
      return;
    }
    // WebDriver answers with an object whose single member has a fixed long key and the element's
    // id as value, so the first member's value is taken without naming the key.
    const std::string id = found["value"].begin().value();
    Command("/element/" + id + "/click", json::object());
  }

 private:
  // No reply and a body that is not JSON both become an empty object, so callers test for "value"
  // instead of catching. The HTTP status is not looked at: an error reply is returned like any
  // other.
  json Post(const std::string& path, const json& body) {
    auto r = http_->Post(path, body.dump(), "application/json");
    if (!r) return json::object();
    try {
      return json::parse(r->body);
    } catch (const std::exception&) {
      return json::object();
    }
  }
  json Command(const std::string& path, const json& body) {
    return Post("/session/" + session_ + path, body);
  }

  int port_ = 0;
  // Declared before http_, so it is destroyed after it.
  std::unique_ptr<ChildProcess> driver_;
  std::unique_ptr<httplib::Client> http_;
  std::string session_;
};

class UpdateBrowserTest : public UpdateProgramTest {
 protected:
  void SetUp() override {
    UpdateProgramTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so its outcome has to
    // be asked for here.
    if (IsSkipped() || HasFatalFailure()) return;
    // A factory address, so that the login page is shown instead of a redirect.
    WriteFile(root() / "config.json", R"({"factory_url": "http://127.0.0.1:9"})");
  }

  // `package` names the archive under files()/pkg, while `file_path` is what the version file
  // tells the program to fetch. They differ on purpose for a fault path: "_fault/slow/pkg/p.zip"
  // still serves p.zip.
  void PublishVersion(std::string_view product, const std::string& version,
                      const std::string& file_path, const std::string& package,
                      const std::string& extra = "") {
    const fs::path archive = files() / "pkg" / package;
    update::test::MakePackage(archive, {{"quorvels", std::string(300000, 'q')}});
    // The doubled backslash puts a literal \n in the one-line content entry; the page turns it
    // into a line break. `extra` comes last, after the digests.
    WriteVersionFile(product, version, file_path, archive,
                     "content = 更快的下载\\n修复问题\n" + extra);
  }

  /// The console's port once it answers the update check, which it does when
  /// start-up has made the updater object; 0 when that does not happen in time.
  int UpdaterConsolePort() {
    const int port = WebPort();
    const auto key = KeyHeader();
    const bool ready =
        port > 0 && WaitFor([&] {
          httplib::Client c("127.0.0.1", port);
          // A fresh client each time, with the launch key in place of a session cookie. Any status
          // other than 200 means try again.
          auto r = c.Get("/api/checkUpdate", {{"X-Requested-With", "XMLHttpRequest"}, key});
          return r && r->status == 200;
        });
    return ready ? port : 0;
  }
};

TEST_F(UpdateBrowserTest, NoticeProgressBarAndHandOff) {
  // The installed version equals the published 2.0.0, so start-up has no updater to fetch. Both
  // this and the version files must be in place before the program starts.
  update::test::InstallFakeUpdater(root(), std::string(kExecName), "2.0.0");
  PublishVersion(kUpdaterProductKey, "2.0.0", "pkg/k.zip", "k.zip");
  // Served slowly, so the bar moves through several steps.
  PublishVersion(kProductKey, "1.3.0", "_fault/slow/pkg/p.zip", "p.zip");
  auto program = StartProgram();
  const int port = UpdaterConsolePort();
  ASSERT_GT(port, 0);

  Browser browser(sandbox_ / "browser");
  ASSERT_TRUE(browser.ok());
  // Signed in as `quorvels console-url` lets a user do it; the page is /login.
  const std::string link = ConsoleUrl();
  ASSERT_FALSE(link.empty());
  browser.Open(link);
  // Samples the bar every 10 ms and stores only changes: readings of 10%, 10%, 40%, 100% leave
  // three entries. It must be installed before the click that starts the download, and the list
  // lives only as long as the page.
  browser.Run(
      "window.__bar = [];"
      "setInterval(function () {"
      "  var bar = document.querySelector('[lay-filter=progress] .layui-progress-bar');"
      "  var p = bar && bar.getAttribute('lay-percent');"
      "  if (p && window.__bar[window.__bar.length - 1] !== p) window.__bar.push(p);"
      "}, 10);");

  // 3 s after the page loads: the dot, and the notice (no notice time stored).
  ASSERT_TRUE(WaitFor(
      [&] {
        return browser.Run("return document.getElementById('qv-update-dot').className")
                   .get<std::string>()
                   .find("qv-show") != std::string::npos;
      },
      std::chrono::seconds(15)));
  ASSERT_TRUE(WaitFor([&] {
    return !browser
                .Run("return document.getElementById('qv-notice').classList.contains('qv-hidden')")
                .get<bool>();
  }));
  EXPECT_EQ(browser.Run("return document.getElementById('qv-new-version').textContent"), "1.3.0");
  // innerText gives rendered line breaks as newlines, which textContent would not do for a br
  // element.
  EXPECT_EQ(browser.Run("return document.getElementById('qv-changelog').innerText"),
            "更快的下载\n修复问题");

  browser.Click("#qv-update-now");
  // The dialog's first button appears when the download is done, so the bar's history is read only
  // after it. The longer limit allows for the slow serving.
  ASSERT_TRUE(WaitFor(
      [&] {
        return browser.Run("return document.querySelector('.layui-layer-btn0') !== null")
            .get<bool>();
      },
      std::chrono::seconds(30)));
  const json bar = browser.Run("return window.__bar");
  ASSERT_FALSE(bar.empty());
  EXPECT_EQ(bar.back(), "100%") << bar.dump();
  EXPECT_GE(bar.size(), 3u) << "the bar moved in steps: " << bar.dump();
  EXPECT_EQ(browser.Run("return document.querySelector('.layui-layer-btn0').textContent"),
            "开始升级");

  browser.Click(".layui-layer-btn0");
  EXPECT_EQ(program->Wait(std::chrono::seconds(15)), 0);
  // The record can appear after the program has ended, so it is polled for rather than read at
  // once.
  const fs::path record = root() / (std::string(kExecName) + ".handoff");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(record); }));
  const auto config = json::parse(update::test::Base64Decode(ReadFile(record)));
  // The package is kept by product and version, and only the last part of the published path,
  // p.zip, survives in its name.
  EXPECT_EQ(
      config["file"],
      (root() / "runtime" / "update" / std::string(kProductKey) / "1.3.0" / "p.zip").string());
  EXPECT_EQ(config["run_shell"], json::array({(root() / "quorvels").string()}));
}

TEST_F(UpdateBrowserTest, AFailedVerificationIsShownAsAnAlert) {
  update::test::InstallFakeUpdater(root(), std::string(kExecName), "2.0.0");
  PublishVersion(kUpdaterProductKey, "2.0.0", "pkg/k.zip", "k.zip");
  // The appended sha is the value the program compares with, as the 0000 in the message below
  // shows. The package itself downloads normally and fails only at verification.
  PublishVersion(kProductKey, "1.3.0", "pkg/p.zip", "p.zip", "sha = 0000\n");
  auto program = StartProgram();
  const int port = UpdaterConsolePort();
  ASSERT_GT(port, 0);

  Browser browser(sandbox_ / "browser");
  ASSERT_TRUE(browser.ok());
  // Signed in as `quorvels console-url` lets a user do it; the page is /login.
  const std::string link = ConsoleUrl();
  ASSERT_FALSE(link.empty());
  browser.Open(link);
  ASSERT_TRUE(WaitFor(
      [&] {
        return !browser
                    .Run(
                        "return "
                        "document.getElementById('qv-notice').classList.contains('qv-hidden')")
                    .get<bool>();
      },
      std::chrono::seconds(15)));
  browser.Click("#qv-update-now");
  ASSERT_TRUE(WaitFor(
      [&] {
        return browser
            .Run(
                "return document.querySelector('.layui-layer-dialog .layui-layer-content') !== "
                "null")
            .get<bool>();
      },
      std::chrono::seconds(30)));
  const std::string text = browser.Run(
      "return document.querySelector('.layui-layer-dialog .layui-layer-content').textContent");
  // Only the start is compared, because the actual digest that follows depends on the archive
  // built for this run.
  EXPECT_TRUE(text.starts_with(
      "下载错误: 文件校验失败:下载文件sha1校验失败,请重新下载文件,版本内:0000,实际:"))
      << text;
  // In the other test the hand-off ends the program and leaves a record, so a live process and no
  // record together show that the update stopped at the alert.
  EXPECT_TRUE(program->Running()) << "nothing was handed off";
  EXPECT_FALSE(fs::exists(root() / (std::string(kExecName) + ".handoff")));
}

}  // namespace
}  // namespace quorvel::testing
