// The updater's console endpoints on an in-process HTTP server, with the
// update-sim HTTPS server behind them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "logging/logger.h"
#include "platform/system_error.h"
#include "platform/utf8_path.h"
#include "support/guarded.h"
#include "support/time_format.h"
#include "support/version.h"
#include "testing/log_text.h"
#include "update/update_routes.h"
#include "update_fixture.h"

namespace quorvel::update::test {
namespace {

/// What a failed start of `exe` says: the C library's words on POSIX, the
/// system's on Windows (where a file that is no program is a bad EXE format).
enum class StartFailure { kMissing, kNotAProgram, kNoInterpreter };
std::string StartFailureText(const std::string& exe, StartFailure failure) {
#ifdef _WIN32
  // On Windows only a missing file gets its own code. The other two failures share the bad-format
  // code, because the system rejects both files for not being executables.
  constexpr int kFileNotFound = 2;
  constexpr int kBadExeFormat = 193;
  return platform::SystemError(failure == StartFailure::kMissing ? kFileNotFound : kBadExeFormat,
                               "fork/exec", platform::PathFromUtf8(exe))
      .message;
#else
  // A missing interpreter reads like a missing file here: exec reports ENOENT for both, even
  // though the script itself exists.
  return "fork/exec " + exe + ": " +
         (failure == StartFailure::kNotAProgram ? "permission denied"
                                                : "no such file or directory");
#endif
}

using json = nlohmann::ordered_json;

// Runs the real routes on a local HTTP server while the test controls what they depend on: the
// updater, the clock and the process exit. Handlers run on server threads, so the state they share
// with the test is atomic or sits in Guarded.
class RoutesTest : public UpdateServerTest {
 protected:
  void SetUp() override {
    UpdateServerTest::SetUp();
    fs::create_directories(root() / "runtime" / "logs");
    logger_ = std::make_unique<logging::Logger>(root() / "runtime" / "logs");
    // The updater is passed as a getter, so a test can leave it unset or swap it between requests
    // without registering the routes again. exit_process only counts, since a real exit would end
    // the test program.
    RegisterUpdateRoutes(http_, UpdateRouteDeps{
                                    .updater = [this] { return updater_.Get(); },
                                    .root = root(),
                                    .logger = *logger_,
                                    .exit_process = [this] { ++exits_; },
                                    .now = [this] { return Clock::time_point(now_.load()); },
                                });
    // Binding before the thread starts makes port_ known to the test, and the wait below holds
    // back the first request until the server runs.
    port_ = http_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    serving_ = std::jthread([this] { http_.listen_after_bind(); });
    ASSERT_TRUE(testing::WaitFor([this] { return http_.is_running(); }));
    // The routes' clock stands still at this moment unless a test sets it, so expected times can
    // be compared to the exact second.
    now_ = Clock::now().time_since_epoch();
  }
  void TearDown() override {
    http_.stop();
    // Assigning an empty jthread joins the old one, so the listening thread has ended before the
    // fixture's members are destroyed.
    serving_ = {};
  }

  // Methods other than POST and PUT are sent as GET. The read timeout is a generous 60 seconds
  // because some routes answer only after talking to the update server.
  httplib::Result Call(const std::string& path, const std::string& method = "GET") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    if (method == "POST") return client.Post(path);
    if (method == "PUT") return client.Put(path);
    return client.Get(path);
  }
  // For replies that carry JSON: the HTTP status is 200 even when the operation failed, and the
  // outcome is in the "code" field. Yields null if no reply came; a body that is not JSON makes
  // parse throw.
  json CallJson(const std::string& path, const std::string& method = "GET") {
    auto res = Call(path, method);
    EXPECT_TRUE(res) << path;
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    return json::parse(res->body);
  }

  void UseUpdater() { updater_.Set(MakeUpdater()); }
  std::shared_ptr<Kavupdate> updater() { return updater_.Get(); }
  std::int64_t NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now_.load()).count();
  }
  fs::path NoticeFile() const { return root() / "runtime" / "tmp" / "update_notice_time"; }
  std::string LogText() { return testing::LogText(*logger_); }
  /// The fields of the first log entry with this level and message; null when none.
  json LogEntry(std::string_view level, std::string_view message) {
    std::istringstream lines(LogText());
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> parts;
      // Splits the line at tabs into parts, of which [1] is the level, [2] the message and [3], if
      // present, the fields as JSON. The last part has no tab after it, so substr gets npos as its
      // length and takes the rest.
      for (std::size_t at = 0;;) {
        const auto tab = line.find('\t', at);
        parts.push_back(line.substr(at, tab == std::string::npos ? tab : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      if (parts.size() >= 3 && parts[1] == level && parts[2] == message) {
        // An entry without fields gives an empty object, which keeps it apart from the null of an
        // entry that was not found.
        return parts.size() > 3 ? json::parse(parts[3]) : json::object();
      }
    }
    // contains() on a null value is false, so a test that looks for a field in a missing entry
    // fails its expectation instead of throwing.
    return nullptr;
  }
  /// Publishes version 1.3.0 of the program with a good package.
  Digests PublishNewVersion(const std::string& package_bytes, bool with_md5 = true) {
    auto d = PublishBytes("p.zip", package_bytes);
    std::string ini = VersionIni("1.3.0", "pkg/p.zip", d);
    // Names only the SHA-1, which leaves the record's MD5 empty. Downloads then fail the MD5 check
    // although the package is intact.
    if (!with_md5) ini = "version = 1.3.0\nfile_path = pkg/p.zip\nsha = " + d.sha1 + "\n";
    // The doubled backslash puts a literal \n into the one-line ini value; the check turns it into
    // two entries of Logs.
    WriteVersionFile(kProductKey, ini + "content = 新功能\\n修复\n");
    return d;
  }

  // Splits a whole event stream into its JSON payloads. For "data: {}" and a blank line, at = 0
  // and end = 8, so the payload is the 2 bytes from offset 6 and the next event starts at 10.
  static std::vector<json> Events(const std::string& body) {
    std::vector<json> events;
    std::size_t at = 0;
    while (at < body.size()) {
      EXPECT_EQ(body.compare(at, 6, "data: "), 0) << body.substr(at);
      const auto end = body.find("\n\n", at);
      if (end == std::string::npos) {
        ADD_FAILURE() << "unterminated event: " << body.substr(at);
        // Without the closing blank line there is no next position to move to, so the loop has to
        // end here.
        break;
      }
      events.push_back(json::parse(body.substr(at + 6, end - at - 6)));
      at = end + 2;
    }
    return events;
  }

  std::unique_ptr<logging::Logger> logger_;
  // Holds null until UseUpdater() or a test sets it, which is the state of a program whose updater
  // has not been created yet.
  support::Guarded<std::shared_ptr<Kavupdate>> updater_;
  std::atomic<int> exits_{0};
  std::atomic<Clock::duration> now_{};
  httplib::Server http_;
  int port_ = 0;
  // Declared after http_ so that it is destroyed, and thereby joined, before the server it runs.
  std::jthread serving_;
};

// UseUpdater() is not called here, so the routes get a null updater. The two plain endpoints
// answer 500, while the stream endpoint still answers 200 and simply sends no events.
TEST_F(RoutesTest, BeforeTheUpdaterExistsRequestsFailWithoutABody) {
  for (const char* path : {"/api/checkUpdate", "/api/doUpdate"}) {
    auto res = Call(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << path;
    EXPECT_EQ(res->body, "") << path;
  }
  auto stream = Call("/api/downloadUpdate");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->body, "");
}

TEST_F(RoutesTest, CheckUpdateReportsNoNewVersionAndKeepsTheRecord) {
  UseUpdater();
  // The running version with a fourth part of zero: the same version.
  PublishBytes("p.zip", "package");
  WriteVersionFile(kProductKey, "version = " + std::string(support::kProgramVersion) +
                                    ".0\nfile_path = pkg/p.zip\n");
  // The ordered json type keeps the keys as they came, so comparing the dumped text checks the
  // order of the fields as well as their values.
  EXPECT_EQ(CallJson("/api/checkUpdate", "POST").dump(),
            R"({"code":200,"msg":"无新版本","show_notice":0})");
  EXPECT_EQ(updater()->CurrentVersionInfo(), nullptr);
}

TEST_F(RoutesTest, CheckUpdatePublishesANewerVersionWithTheNoticeFlag) {
  UseUpdater();
  const auto d = PublishNewVersion("package");
  const auto reply = CallJson("/api/checkUpdate");
  EXPECT_EQ(reply["code"], 201);
  EXPECT_EQ(reply["msg"], "有新版本");
  EXPECT_EQ(reply["show_notice"], 1) << "no notice time file";
  const json& data = reply["data"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  // Compares the names in reply order, so a renamed, added or moved field fails here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"Version", "Url", "TempFile", "Logs", "Md5Hash", "ShaHash"}));
  EXPECT_EQ(data["Version"], "1.3.0");
  EXPECT_EQ(data["Url"], base() + "/pkg/p.zip");
  EXPECT_EQ(
      data["TempFile"],
      (root() / "runtime" / "update" / std::string(kProductKey) / "1.3.0" / "p.zip").string());
  EXPECT_EQ(data["Logs"], json::array({"新功能", "修复"}));
  EXPECT_EQ(data["Md5Hash"], d.md5);
  const auto first = updater()->CurrentVersionInfo();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Version, "1.3.0");

  struct Case {
    std::string file;
    int want;
  };
  // The notice returns only once the clock is past the stored second: the current second still
  // hides it, one second earlier shows it. Text that is not purely a number counts as no stored
  // time, so the current second followed by a newline shows the notice although the bare number
  // hides it.
  const Case cases[] = {
      {std::to_string(NowSeconds()), 0},        {std::to_string(NowSeconds() - 1), 1},
      {std::to_string(NowSeconds() + 600), 0},  {"12x", 1},
      {std::to_string(NowSeconds()) + "\n", 1},
  };
  for (const auto& c : cases) {
    testing::WriteFile(NoticeFile(), c.file);
    EXPECT_EQ(CallJson("/api/checkUpdate")["show_notice"], c.want) << c.file;
  }
  // Compares pointers, not contents. Holding first keeps the old record alive, so a new record
  // cannot turn up at the same address.
  EXPECT_NE(updater()->CurrentVersionInfo(), first) << "each check publishes a fresh record";
}

TEST_F(RoutesTest, CheckUpdateFailureIsCode100AndLogged) {
  UseUpdater();
  // No version file has been published, so the update server answers 404. The reply puts its own
  // prefix before the error, while the log keeps the bare error in a field.
  const auto reply = CallJson("/api/checkUpdate");
  EXPECT_EQ(reply.dump(),
            R"({"code":100,"msg":"检查更新失败: 检查更新失败，请求失败，状态码: 404"})");
  EXPECT_EQ(LogEntry("ERROR", "检查更新失败"),
            json({{"error", "检查更新失败，请求失败，状态码: 404"}}));
}

TEST_F(RoutesTest, CloseNoticeStoresTheNextNoticeTime) {
  // 23:59:59 local time: "tomorrow" is one second away.
  const auto midnight = support::LocalMidnight(std::chrono::year_month_day(
      std::chrono::year(2026), std::chrono::month(3), std::chrono::day(14)));
  now_ = (midnight + std::chrono::hours(24) - std::chrono::seconds(1)).time_since_epoch();
  struct Case {
    std::string query;
    std::int64_t want;
  };
  // Values are minutes, so 10 gives 600 seconds and 60 gives 3600. 86400 is the exception: it
  // selects the next local midnight, which the clock set above puts 1 second away.
  const Case cases[] = {
      {"?next_time=10", NowSeconds() + 600},
      {"?next_time=60", NowSeconds() + 3600},
      {"?next_time=86400", NowSeconds() + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallJson("/api/closeNotice" + c.query).dump(), R"({"code":200,"msg":""})");
    EXPECT_EQ(testing::ReadFile(NoticeFile()), std::to_string(c.want)) << c.query;
#ifndef _WIN32  // Windows files take their folder's access list; there are no mode bits
    // Beside the task list and the token: the owner's only, like everything in runtime/.
    EXPECT_EQ(fs::status(NoticeFile()).permissions() & fs::perms::all, fs::perms(0600));
#endif
  }
  // A value that is not offered, an empty one and a missing one all fall back to the next
  // midnight, again 1 second ahead.
  for (const std::string query : {"?next_time=30", "", "?next_time="}) {
    EXPECT_EQ(CallJson("/api/closeNotice" + query, "POST").dump(), R"({"code":200,"msg":""})");
    EXPECT_EQ(testing::ReadFile(NoticeFile()), std::to_string(NowSeconds() + 1)) << query;
  }
}

TEST_F(RoutesTest, CloseNoticeReportsAFailedWrite) {
  fs::create_directories(root() / "runtime");
  // A plain file named tmp stands where the notice file's folder must be, so the write fails
  // whatever rights the test runs with.
  testing::WriteFile(root() / "runtime" / "tmp", "a file where the folder belongs");
  const auto reply = CallJson("/api/closeNotice?next_time=10");
  EXPECT_EQ(reply["code"], 100);
  EXPECT_TRUE(reply["msg"].get<std::string>().starts_with("操作失败: ")) << reply.dump();
  EXPECT_TRUE(LogEntry("ERROR", "写入时间失败:").contains("error"));
}

TEST_F(RoutesTest, DownloadUpdateStreamsProgressUpToCompletion) {
  UseUpdater();
  std::string bytes;
  while (bytes.size() < 200000) bytes += "0123456789abcdef";
  PublishNewVersion(bytes);
  ASSERT_EQ(CallJson("/api/checkUpdate")["code"], 201);

  auto res = Call("/api/downloadUpdate");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  const std::string total = std::to_string(bytes.size());
  EXPECT_TRUE(res->body.starts_with(
      R"(data: {"status":"progress","progress":0,"message":"正在下载...","total":)" + total +
      "}\n\n"))
      << res->body;
  const auto events = Events(res->body);
  ASSERT_GE(events.size(), 3u);
  // The last progress event adds the received size to the total; the closing event reports a total
  // of 0, so a reader must take the size from the progress events.
  EXPECT_EQ(events[events.size() - 2].dump(),
            R"({"status":"progress","progress":100,"message":"正在下载...","total":)" + total +
                R"(,"size":)" + total + "}");
  EXPECT_EQ(events.back().dump(),
            R"({"status":"complete","progress":100,"message":"下载完成","total":0})");
  EXPECT_EQ(testing::ReadFile(updater()->CurrentVersionInfo()->TempFile), bytes);
}

TEST_F(RoutesTest, DownloadUpdateDeliversEachEventWhileTheDownloadRuns) {
  UseUpdater();
  const auto d = PublishBytes("p.zip", std::string(100000, 'p'));
  WriteVersionFile(kProductKey, VersionIni("1.3.0", "_fault/slow/pkg/p.zip", d));
  ASSERT_EQ(CallJson("/api/checkUpdate")["code"], 201);
  const fs::path target = updater()->CurrentVersionInfo()->TempFile;

  // The package reaches TempFile only after its last byte, so an event that
  // arrives while TempFile is missing was sent during the download.
  std::string body;
  bool first_event_before_end = false;
  httplib::Client client("127.0.0.1", port_);
  // The receiver runs as data arrives. Only the first piece matters for the check: body is still
  // empty then, and the target's absence shows that the server did not hold the events back until
  // the end.
  auto res = client.Get("/api/downloadUpdate", [&](const char* data, std::size_t size) {
    if (body.empty()) first_event_before_end = !fs::exists(target);
    body.append(data, size);
    return true;
  });
  ASSERT_TRUE(res);
  EXPECT_TRUE(first_event_before_end);
  EXPECT_EQ(Events(body).back()["status"], "complete");
}

TEST_F(RoutesTest, DownloadUpdateEndsWithOneErrorEvent) {
  UseUpdater();
  auto empty = Call("/api/downloadUpdate");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "") << "no version found yet: no events";

  // With no MD5 in the version file, the error text has nothing between its "in the version" label
  // and the actual hash. An absent hash is thus a mismatch, not a check that is skipped.
  const auto d = PublishNewVersion("package", /*with_md5=*/false);
  ASSERT_EQ(CallJson("/api/checkUpdate")["code"], 201);
  auto res = Call("/api/downloadUpdate", "PUT");
  ASSERT_TRUE(res);
  const auto events = Events(res->body);
  ASSERT_EQ(events.size(), 3u) << res->body;
  EXPECT_EQ(
      events.back().dump(),
      R"({"status":"error","progress":0,"message":"文件校验失败:下载文件md5校验失败,请重新下载文件,版本内:,实际:)" +
          d.md5 + R"(","total":0})");
}

TEST_F(RoutesTest, DoUpdateHandsTheVerifiedPackageToTheUpdaterAndEnds) {
  UseUpdater();
  const fs::path exe = InstallFakeUpdater(root(), std::string(kExecName));
  // There is no record before a check has found a version, so the route fails with 500 instead of
  // a JSON code.
  EXPECT_EQ(Call("/api/doUpdate")->status, 500) << "no newer version found yet";

  PublishNewVersion("package");
  ASSERT_EQ(CallJson("/api/checkUpdate")["code"], 201);
  ASSERT_EQ(Events(Call("/api/downloadUpdate")->body).back()["status"], "complete");
  EXPECT_EQ(CallJson("/api/doUpdate", "PUT").dump(), R"({"code":200,"msg":"更新成功"})");
  // The updater runs as a process of its own and the exit may follow the reply, so both effects
  // are waited for rather than checked at once.
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(exe.string() + ".handoff"); }));
  EXPECT_TRUE(testing::WaitFor([&] { return exits_ == 1; }));

  // The updater receives its instructions as Base64 over JSON. The key order is checked too, along
  // with the package path, the folder to install into and the program to start afterwards.
  const std::string decoded = Base64Decode(testing::ReadFile(exe.string() + ".handoff"));
  const auto config = json::parse(decoded);
  std::vector<std::string> keys;
  for (const auto& [k, v] : config.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "file", "dist", "wait_pid", "run_shell"}));
  EXPECT_EQ(config["title"], "kavupdate升级");
  EXPECT_EQ(config["file"], updater()->CurrentVersionInfo()->TempFile.string());
  EXPECT_EQ(config["dist"], root().string());
  EXPECT_EQ(config["wait_pid"], 110);
  EXPECT_EQ(config["run_shell"], json::array({(root() / std::string(kProgramExecName)).string()}));
  // The logged data is the very text the updater received, so the log alone is enough to
  // reconstruct a hand-off.
  EXPECT_EQ(LogEntry("INFO", "执行升级命令"),
            json({{"cmd", root().string()},
                  {"exename", std::string(kExecName)},
                  {"data", testing::ReadFile(exe.string() + ".handoff")}}));
}

TEST_F(RoutesTest, DoUpdateHandsOverOnlyAVerifiedPackage) {
  UseUpdater();
  const fs::path exe = InstallFakeUpdater(root(), std::string(kExecName));
  const auto d = PublishNewVersion("package", /*with_md5=*/false);
  ASSERT_EQ(CallJson("/api/checkUpdate")["code"], 201);
  const std::string package = updater()->CurrentVersionInfo()->TempFile.string();
  // The updater is installed and a version is on offer, so the missing package is the only thing
  // that stops the hand-off. The file is checked on each doUpdate, not remembered from the
  // download.
  EXPECT_EQ(CallJson("/api/doUpdate"),
            json({{"code", 100},
                  {"msg", "文件校验失败:open " + package + ": no such file or directory"}}))
      << "nothing downloaded yet";
  ASSERT_EQ(Events(Call("/api/downloadUpdate")->body).back()["message"],
            "文件校验失败:下载文件md5校验失败,请重新下载文件,版本内:,实际:" + d.md5);
  // The same "no such file" error as before the download shows that the rejected bytes did not
  // stay at TempFile, where a later request could pick them up.
  EXPECT_EQ(CallJson("/api/doUpdate")["msg"],
            "文件校验失败:open " + package + ": no such file or directory")
      << "a package that failed verification is not kept";
  EXPECT_FALSE(fs::exists(exe.string() + ".handoff"));
  EXPECT_EQ(exits_, 0);
  EXPECT_TRUE(LogEntry("ERROR", "升级包校验失败").contains("error"));
}

TEST_F(RoutesTest, DoUpdateKeepsRunningWhenTheUpdaterCannotStart) {
  UseUpdater();
  PublishNewVersion("package");
  ASSERT_EQ(CallJson("/api/checkUpdate")["code"], 201);
  ASSERT_EQ(Events(Call("/api/downloadUpdate")->body).back()["status"], "complete");
  const std::string exe = (root() / std::string(kExecName)).string();
  // Nothing is installed at exe yet, so the start fails first for a missing file. The verified
  // package stays in place after a failed start, which is why the later attempts reach the start
  // again without another download.
  EXPECT_EQ(CallJson("/api/doUpdate"),
            json({{"code", 100},
                  {"msg", "执行升级命令失败: " + StartFailureText(exe, StartFailure::kMissing)}}));
  testing::WriteFile(exe, "not executable");
  EXPECT_EQ(CallJson("/api/doUpdate")["msg"],
            "执行升级命令失败: " + StartFailureText(exe, StartFailure::kNotAProgram));
  // Executable, but its interpreter is missing: only starting it tells.
  testing::WriteFile(exe, "#!/nonexistent/interpreter\n");
  // The execute bits get the file past the permission check that stopped the previous attempt.
  fs::permissions(exe, fs::perms(0755));
  EXPECT_EQ(CallJson("/api/doUpdate")["msg"],
            "执行升级命令失败: " + StartFailureText(exe, StartFailure::kNoInterpreter));
  // The program may end only after the updater has started; otherwise a failed start would leave
  // neither of them running.
  EXPECT_EQ(exits_, 0);
  EXPECT_TRUE(LogEntry("ERROR", "执行升级命令失败").contains("error"));
}

// Each refusal through the console's real flow: the check refuses what the
// release key did not sign for this program, so nothing is offered, downloaded
// or handed over, and the console and the log say why.
TEST_F(RoutesTest, TheCheckRefusesAVersionFileTheReleaseKeyDidNotSign) {
  // A working updater is installed so that the missing hand-off at the end comes from the refusals
  // and not from a failed start.
  const fs::path exe = InstallFakeUpdater(root(), std::string(kExecName));
  const auto d = PublishNewVersion("package");
  const std::string ini = testing::ReadFile(files() / std::string(kProductKey) / "version.ini");
  const std::string refused = "更新被拒绝:";
  const std::string tampered = refused + "版本文件签名无效,内容可能被篡改";
  struct Case {
    std::string mode;  // the server's /_sign/<mode>; empty: signed as a release
    std::string ini;   // empty: the published version file
    std::string want;
  };
  // The texts are compared as prefixes, because the untrusted-key message goes on with the key's
  // name. In the last case the size of 7 and the SHA-256 fit "package", which leaves the plain
  // http address as the reason for refusal.
  const Case cases[] = {
      {"none", "", refused + "版本文件没有签名(sig、key)"},
      {"nosig", "", refused + "版本文件没有签名(sig)"},
      {"nokey", "", refused + "版本文件没有签名密钥标识(key)"},
      {"otherkey", "", refused + "版本文件的签名密钥不受信任(key="},
      {"badsig", "", tampered},
      {"otherproduct", "",
       refused + "版本文件是为其他产品(" + std::string(kUpdaterProductKey) + ")签名的,不是" +
           std::string(kProductKey)},
      {"tamper-version", "", tampered},
      {"tamper-file_path", "", tampered},
      {"tamper-size", "", tampered},
      {"tamper-sha256", "", tampered},
      {"",
       VersionIni("1.3.0", "http://127.0.0.1:1/pkg/p.zip", d) + "size = 7\nsha256 = " + d.sha256 +
           "\n",
       refused + "升级包地址不是https: http://127.0.0.1:1/pkg/p.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.want);
    WriteVersionFile(kProductKey, c.ini.empty() ? ini : c.ini);
    // A fresh updater for each case starts without a record, so the null check below cannot be
    // affected by an earlier round.
    updater_.Set(MakeUpdater(c.mode.empty() ? base() : base() + "/_sign/" + c.mode));
    const auto reply = CallJson("/api/checkUpdate");
    EXPECT_EQ(reply["code"], 100);
    EXPECT_TRUE(reply["msg"].get<std::string>().starts_with("检查更新失败: " + c.want))
        << reply.dump();
    EXPECT_NE(LogText().find(c.want), std::string::npos) << "logged";
    EXPECT_EQ(updater()->CurrentVersionInfo(), nullptr);
    EXPECT_EQ(Call("/api/doUpdate")->status, 500) << "nothing to hand over";
  }
  // Searches the update server's request log for the whole loop, which covers a fetch that was
  // started and then thrown away.
  EXPECT_EQ(server_->Requests().find("/pkg/"), std::string::npos) << "no package was fetched";
  EXPECT_FALSE(fs::exists(root() / "runtime" / "update" / std::string(kProductKey)));

  // Signed, but older than the running program: not offered, and the log says why.
  WriteVersionFile(kProductKey, VersionIni("1.0.0", "pkg/p.zip", d));
  updater_.Set(MakeUpdater());
  EXPECT_EQ(CallJson("/api/checkUpdate").dump(),
            R"({"code":200,"msg":"无新版本","show_notice":0})");
  EXPECT_TRUE(LogEntry("WARN", "更新被拒绝:服务器上的版本不比当前版本新").contains("version"));
  EXPECT_FALSE(fs::exists(exe.string() + ".handoff"));
  EXPECT_EQ(exits_, 0);
}

// The download stops at the signed size and the package must match the signed
// SHA-256; a redirect to plain http is not followed. Nothing reaches TempFile or
// the external updater.
TEST_F(RoutesTest, TheDownloadRefusesAPackageOtherThanTheSignedOne) {
  const fs::path exe = InstallFakeUpdater(root(), std::string(kExecName));
  const std::string bytes = "package bytes";
  const auto d = PublishBytes("p.zip", bytes);
  PlainHttpServer plain(bytes);
  const std::string to_http = "_fault/redirect-http-" + std::to_string(plain.port()) + "/pkg/p.zip";
  // The package has 13 bytes, so the version file allows 12, the number quoted in the oversize
  // message.
  const std::string smaller = "size = " + std::to_string(bytes.size() - 1) + "\n";
  const std::string oversize = "更新被拒绝:服务器发送的升级包超过版本文件所写的大小(12字节)";
  struct Case {
    std::string ini;
    std::string want;
  };
  const Case cases[] = {
      {VersionIni("1.3.0", "pkg/p.zip", d) + smaller, oversize},
      {VersionIni("1.3.0", "_fault/nolength/pkg/p.zip", d) + smaller, oversize},
      {VersionIni("1.3.0", "pkg/p.zip", d) + "sha256 = " + std::string(64, '0') + "\n",
       "文件校验失败:下载文件sha256校验失败,请重新下载文件,版本内:" + std::string(64, '0') +
           ",实际:" + d.sha256},
      {VersionIni("1.3.0", to_http, d), "下载文件失败"},
  };
  updater_.Set(MakeUpdater());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    WriteVersionFile(kProductKey, c.ini);
    // The check accepts each of these version files, so the refusals below come from the download
    // itself and not from the signature check.
    ASSERT_EQ(CallJson("/api/checkUpdate")["code"], 201);
    const auto events = Events(Call("/api/downloadUpdate")->body);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["status"], "error");
    EXPECT_EQ(events.back()["message"], c.want);
    EXPECT_FALSE(fs::exists(updater()->CurrentVersionInfo()->TempFile));
    // A failed download leaves the version on offer, so doUpdate is still reachable and has to
    // refuse for itself.
    EXPECT_EQ(CallJson("/api/doUpdate")["code"], 100);
  }
  EXPECT_EQ(plain.requests(), 0) << "the redirect to plain http is not followed";

  // A record changed after the check is refused again right before the hand-off.
  WriteVersionFile(kProductKey, VersionIni("1.3.0", "pkg/p.zip", d));
  ASSERT_EQ(CallJson("/api/checkUpdate")["code"], 201);
  ASSERT_EQ(Events(Call("/api/downloadUpdate")->body).back()["status"], "complete");
  // Works on a copy, so the record the updater published is not altered in place. The package on
  // disk still matches its hashes; only the version differs from what was signed, and that alone
  // must stop the hand-off.
  auto changed = std::make_shared<VersionInfo>(*updater()->CurrentVersionInfo());
  changed->Version = "9.9.9";
  updater()->SetVersionInfo(changed);
  EXPECT_EQ(CallJson("/api/doUpdate")["msg"],
            "文件校验失败:更新被拒绝:版本文件签名无效,内容可能被篡改");
  EXPECT_FALSE(fs::exists(exe.string() + ".handoff"));
  EXPECT_EQ(exits_, 0);
}

}  // namespace
}  // namespace quorvel::update::test
