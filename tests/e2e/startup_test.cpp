/*
 * Runs the built program as a child process and judges it from outside, by exit status, captured
 * output, the files it leaves and the console's HTTP answers. Command-line cases run to their end;
 * start-up cases poll the child's output with WaitFor, then signal it and wait for its status.
 * Children of one test share the program folder, so a running copy must have ended before the next
 * is expected to start normally. Config, lock, key and logs are looked up under root(), while
 * crash.log is looked up under cwd().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/program_fixture.h"
#include "support/version.h"

namespace quorvel::testing {
namespace {

using ::testing::HasSubstr;

// `out` must equal the whole of stdout, while `err_contains` need only occur in stderr. An empty
// `err_contains` matches every text, so the "version" row leaves stderr unchecked.
struct CommandCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err_contains;
};

class CommandLineTest : public ProgramTest {};

// Flags count only before the command: "-x" alone ends with status 2, yet "version -x" still
// prints the version. An unknown flag is reported with one dash and without its value, so
// "--verbose=1" becomes "-verbose".
TEST_F(CommandLineTest, AnswersCommandsWithoutTouchingTheFolder) {
  const std::vector<CommandCase> cases = {
      {{"version"}, 0, std::string(support::kProgramVersion), ""},
      {{"versionlog"}, 0, "地址字段增加爸爸手机号和姓名\n其他BUG修复", ""},
      {{"help", "extra"}, 0, "Usage: quorvel [command]\n", ""},
      // The trusted update keys, as the build recorded them for the release script.
      {{"update-keys"}, 0, ReadFile(std::string(QUORVEL_BINARY_DIR) + "/update-keys.txt"), ""},
      {{"version", "-x"}, 0, std::string(support::kProgramVersion), ""},
      {{"-h"}, 0, "", "Usage of "},
      {{"--help"}, 0, "", "Usage of "},
      {{"-x"}, 2, "", "flag provided but not defined: -x"},
      {{"--verbose=1", "version"}, 2, "", "flag provided but not defined: -verbose"},
  };
  for (const auto& c : cases) {
    // front() needs a non-empty list, so a row without arguments cannot be added here; the plain
    // start is covered by the next test.
    SCOPED_TRACE(c.args.front());
    auto child = Start(c.args);
    ASSERT_EQ(child->Wait(), c.status);
    EXPECT_EQ(child->Stdout(), c.out);
    EXPECT_THAT(child->Stderr(), HasSubstr(c.err_contains));
    EXPECT_FALSE(std::filesystem::exists(root() / "runtime"));
    EXPECT_FALSE(std::filesystem::exists(root() / "config.json"));
  }
}

// The command match is case-sensitive, and a leading "--" keeps the "version" after it from being
// run as a command. The empty list is the plain start.
TEST_F(CommandLineTest, OtherFirstArgumentsStartNormally) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"Version"}, {"--", "version"}, {}}) {
    auto child = Start(args);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(root() / "runtime/tmp/app.lock"); }));
    // The lock file stays behind when a run ends, so from the second round on it is this line,
    // read from the child's own output, that shows the current start got through.
    ASSERT_TRUE(
        WaitFor([&] { return child->Stdout().find("初始化日志完成") != std::string::npos; }));
    // Each copy must be gone before the next round, or the next one would find a running instance
    // and exit early.
    child->Terminate();
    EXPECT_EQ(child->Wait(), 0);
  }
}

class StartupTest : public ProgramTest {};

TEST_F(StartupTest, FirstStartCreatesConfigAndFoldersAndEndsCleanlyOnTerminate) {
  auto child = Start();
  ASSERT_TRUE(WaitFor([&] { return child->Stdout().find("初始化日志完成") != std::string::npos; }))
      << child->Stdout() << child->Stderr();
  // The newline in the search text matters: without it "初始化日志完成" would match too. If the line is
  // missing, find() gives npos, substr() returns the whole output and the comparison fails.
  EXPECT_EQ(child->Stdout().substr(0, child->Stdout().find("初始化日志\n")),
            "初始化配置\n检测已运行实例\n");

  const auto config = nlohmann::json::parse(ReadFile(root() / "config.json"));
  std::vector<std::string> keys;
  // nlohmann::json keeps object keys sorted, so the expected list is alphabetical whatever order
  // the file has.
  for (const auto& [k, v] : config.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"auto_start", "download_concurrent", "download_day",
                                      "download_dir", "download_speed_limit", "factory_url"}));
  EXPECT_EQ(config["download_dir"], (root() / "downloads").string());
  EXPECT_EQ(config["download_concurrent"], 5);
  EXPECT_EQ(config["auto_start"], false);
  EXPECT_EQ(config["factory_url"], "");
  EXPECT_TRUE(std::filesystem::is_directory(root() / "runtime/logs"));
  EXPECT_TRUE(std::filesystem::is_directory(root() / "runtime/tmp"));

  // The signal waits for the web server, because the last check looks for its log entry with the
  // port.
  ASSERT_TRUE(
      WaitFor([&] { return child->Stdout().find("启动web服务器完成") != std::string::npos; }));
  child->Terminate();
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(cwd() / "crash.log"));
  // Everything logged before the signal is in the day's file.
  EXPECT_THAT(ReadLogFolder(root() / "runtime/logs"),
              HasSubstr("\tINFO\tWeb服务器已启动\t{\"port\": "));
}

/// Whether `link` is a one-time sign-in link of the console on `port` that
/// lands on /login: it signs in once (303 and the cookie), then no more.
::testing::AssertionResult SignsInOnce(const std::string& link, int port) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const std::string head = origin + "/sign-in?code=";
  // The exact length leaves room for a code of 32 characters. With port 8080 the origin has 21
  // characters and the head 35, so the link must have 35 + 32 + 12 = 79.
  if (!link.starts_with(head) || !link.ends_with("&next=/login") ||
      link.size() != head.size() + 32 + std::string("&next=/login").size()) {
    return ::testing::AssertionFailure() << "not a sign-in link: " << link;
  }
  // httplib does not follow redirects unless told to, so the 303 and its headers can be seen here.
  // It keeps no cookies either, so the second request relies on the code alone.
  httplib::Client c("127.0.0.1", port);
  auto first = c.Get(link.substr(origin.size()));
  if (!first || first->status != 303 || first->get_header_value("Location") != "/login" ||
      !first->has_header("Set-Cookie")) {
    return ::testing::AssertionFailure() << "did not sign in: " << link;
  }
  auto again = c.Get(link.substr(origin.size()));
  if (!again || again->status != 401) return ::testing::AssertionFailure() << "signed in twice";
  return ::testing::AssertionSuccess();
}

TEST_F(StartupTest, SecondCopyAndConsoleUrlOpenSignedInLinksOfTheRunningCopy) {
  auto first = Start();
  // A normal start opens its own login page once, after the console listens,
  // through a link that signs the browser in.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(opened()).find('\n') != std::string::npos; }))
      << first->Stdout() << first->Stderr();
  const auto port = nlohmann::json::parse(ReadFile(root() / "config.json"))["web_port"].get<int>();
  ASSERT_GT(port, 0);
  // The trailing newline is kept, so that this length is also the offset at which the second
  // copy's link begins. A second link written by the first start would fail the length check in
  // SignsInOnce.
  const std::string start_link = ReadFile(opened());
  EXPECT_TRUE(SignsInOnce(start_link.substr(0, start_link.size() - 1), port));
  const auto key_file = root() / "runtime/tmp/console-key";
  EXPECT_EQ(std::filesystem::status(key_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(LaunchKey().size(), 64U);
  EXPECT_EQ(first->Stdout().find(LaunchKey()), std::string::npos);
  EXPECT_EQ(ReadLogFolder(root() / "runtime/logs").find(LaunchKey()), std::string::npos);

  auto second = Start();
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_EQ(second->Stdout(), "初始化配置\n检测已运行实例\n");
  // Waits for at least two characters after the first link, so a lone newline does not count as
  // the second link.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(opened()).size() > start_link.size() + 1; }));
  const std::string second_link = ReadFile(opened()).substr(start_link.size());
  ASSERT_TRUE(second_link.ends_with('\n'));
  EXPECT_TRUE(SignsInOnce(second_link.substr(0, second_link.size() - 1), port));
  EXPECT_TRUE(first->Running());

  // Printed for a browser elsewhere, and each call a fresh code.
  const std::string printed = ConsoleUrl();
  EXPECT_TRUE(SignsInOnce(printed, port));
  // `printed` was used up by the check above; a new call must give a different link, not repeat
  // the spent one.
  EXPECT_NE(ConsoleUrl(), printed);

  first->Signal(SIGINT);
  EXPECT_EQ(first->Wait(), 0);
  // With nothing running, console-url says so and fails.
  std::string out, err;
  EXPECT_EQ(RunToEnd({exe().string(), "console-url"}, Options(), &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_THAT(err, HasSubstr("获取控制台登录链接失败: "));
  // The lock file stays, and the next start takes the lock at once.
  EXPECT_TRUE(std::filesystem::exists(root() / "runtime/tmp/app.lock"));
  auto third = Start();
  ASSERT_TRUE(WaitFor([&] { return third->Stdout().find("初始化日志完成") != std::string::npos; }));
  third->Terminate();
  EXPECT_EQ(third->Wait(), 0);
}

struct FatalCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture; they get the folder as
  // their argument.
  void (*prepare)(const std::filesystem::path& root);
  const char* message;
  // Tells how far start-up got: config failures come before the lock file is made, the log folder
  // failure after it.
  bool lock_taken;
};

TEST_F(StartupTest, FatalStartFailuresLeaveACrashLogAndExitWithOne) {
  const FatalCase cases[] = {
      {"invalid json", [](const auto& r) { WriteFile(r / "config.json", "{not json"); },
       "读取配置文件失败: ", false},
      {"empty file", [](const auto& r) { WriteFile(r / "config.json", ""); },
       "读取配置文件失败: ", false},
      {"config is a folder",
       [](const auto& r) { std::filesystem::create_directories(r / "config.json"); },
       "读取配置文件失败: ", false},
      {"config cannot be created",
       [](const auto& r) { std::filesystem::create_symlink(r / "nowhere/x", r / "config.json"); },
       "创建配置文件失败: ", false},
      {"log folder cannot be created",
       [](const auto& r) { WriteFile(r / "runtime/logs", "a file in the way"); },
       "创建日志目录失败: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so that the lock file and crash.log found below come
    // from this child. config.json may be a folder, hence remove_all; for a symlink it removes the
    // link itself.
    std::filesystem::remove_all(root() / "runtime");
    std::filesystem::remove_all(root() / "config.json");
    std::filesystem::remove(cwd() / "crash.log");
    c.prepare(root());
    auto child = Start();
    ASSERT_EQ(child->Wait(), 1);
    EXPECT_THAT(child->Stderr(), HasSubstr(c.message));
    const auto trace = ReadFile(cwd() / "crash.log");
    EXPECT_FALSE(trace.empty());
    EXPECT_LE(trace.size(), 65536U);
    EXPECT_EQ(std::filesystem::exists(root() / "runtime/tmp/app.lock"), c.lock_taken);
    EXPECT_FALSE(std::filesystem::exists(root() / "crash.log"));
  }
}

TEST_F(StartupTest, AHugeSavedWorkerCountStartsTwentyWorkers) {
  // The count is saved as a string, yet the warning shows it as the number 100000 next to the 20
  // workers used instead.
  WriteFile(root() / "config.json", R"({"download_concurrent": "100000"})");
  auto child = Start();
  ASSERT_TRUE(WaitFor([&] {
    return child->Stdout().find("启动web服务器完成") != std::string::npos;
  })) << child->Stdout()
      << child->Stderr();
  EXPECT_TRUE(child->Running());
  child->Terminate();
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(cwd() / "crash.log"));
  EXPECT_THAT(ReadLogFolder(root() / "runtime/logs"),
              HasSubstr("\tWARN\t下载并发数超出范围\t"
                        "{\"download_concurrent\": 100000, \"workers\": 20}"));
}

TEST_F(StartupTest, AnExceptionOnAStartupThreadLeavesACrashLogAndExitsWithOne) {
#ifdef NDEBUG
  GTEST_SKIP() << "the fault seam exists in test builds only";
#endif
  for (const char* name : {"main", "task_a", "task_b"}) {
    const std::string step = name;
    SCOPED_TRACE(step);
    std::filesystem::remove(cwd() / "crash.log");
    auto options = Options();
    // Names the one step that is to throw. The options are fetched anew in each round, so a fault
    // does not carry over to the next.
    options.env["QUORVEL_STARTUP_FAULT"] = step;
    ChildProcess child({exe().string()}, options);
    ASSERT_EQ(child.Wait(), 1) << child.Stderr();
    EXPECT_THAT(child.Stderr(), HasSubstr("injected fault at " + step));
    EXPECT_FALSE(ReadFile(cwd() / "crash.log").empty());
  }
}

TEST_F(StartupTest, ALockFileThatCannotBeOpenedEndsWithStatusOne) {
  // A folder in the lock file's place makes opening it fail. Unlike the fatal cases above, this is
  // reported on stdout and leaves no crash.log.
  std::filesystem::create_directories(root() / "runtime/tmp/app.lock");
  auto child = Start();
  ASSERT_EQ(child->Wait(), 1);
  EXPECT_THAT(child->Stdout(), HasSubstr("锁操作失败: "));
  EXPECT_FALSE(std::filesystem::exists(cwd() / "crash.log"));
}

}  // namespace
}  // namespace quorvel::testing
