// The token file and the login-state check, against the factory simulator.
#include "intake/token_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "factory/client.h"
#include "factory_sim.h"
#include "logging/logger.h"
#include "support/time_format.h"
#include "testing/testing.h"

namespace quorvel::intake {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Owner read and write, mode 0600. The test compares with equality, so one extra bit for group or
// others fails it.
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// Gives each test a fresh sandbox and a store whose token file does not exist yet. The store's
// path is built from the sandbox, so `sandbox_` has to stay declared before `store_`.
class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_ / "runtime" / "tmp");
    fs::create_directories(sandbox_ / "logs");
  }

  testing::Sandbox sandbox_;
  TokenStore store_{sandbox_ / "runtime" / "tmp" / "token"};
};

// Every token is saved over the previous one in the same file. The file starts out with other
// content and wider permissions, so the first save has to replace the text and narrow the mode as
// well.
TEST_F(TokenStoreTest, KeepsTheTokenByteForByteReadableByTheOwnerOnly) {
  testing::WriteFile(store_.file(), "older");
  fs::permissions(store_.file(),
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // The explicit length 3 keeps the zero byte and the "b" after it; built from the literal alone,
  // the string would end at "a". The padded token shows that spaces and line ends are not trimmed.
  for (const std::string& token : {std::string("abc.def"), std::string(" padded \r\n"),
                                   std::string("a\0b", 3), std::string()}) {
    SCOPED_TRACE(token);
    ASSERT_TRUE(store_.saveLoginToken(token).has_value());
    EXPECT_EQ(testing::ReadFile(store_.file()), token);
    EXPECT_EQ(store_.getLoginToken(), token);
#ifndef _WIN32  // Windows files take their folder's access list; there are no mode bits
    EXPECT_EQ(fs::status(store_.file()).permissions(), kOwnerOnly);
#endif
  }
  EXPECT_TRUE(fs::exists(store_.file()));  // an empty token leaves an empty file
}

TEST_F(TokenStoreTest, AbsentOrUnreadableFileMeansNoToken) {
  EXPECT_EQ(store_.getLoginToken(), "");
  ASSERT_TRUE(store_.saveLoginToken("t").has_value());
  ASSERT_TRUE(store_.removeLoginToken().has_value());
  EXPECT_FALSE(fs::exists(store_.file()));
  // The file is already gone here: removing a token that is not there counts as success.
  EXPECT_TRUE(store_.removeLoginToken().has_value());

  // A folder at the token's own path exists but cannot be read or replaced as a file. Reading then
  // gives the empty token, while saving reports the failure.
  fs::create_directory(store_.file());
  EXPECT_EQ(store_.getLoginToken(), "");
  EXPECT_FALSE(store_.saveLoginToken("t").has_value());
}

// What the check did to the download manager and the tray status item.
struct Recorder {
  // Guards the lists and the counter, since a test may run the check on another thread. The tests
  // read them without the lock, which is sound only once the check has returned or its thread has
  // been joined.
  std::mutex mu;
  std::vector<std::string> titles;
  std::vector<std::string> manager_tokens;
  int notices = 0;

  // The callbacks are matched by position: manager token, title, notice. The first two both take a
  // string, so keep their order. They hold a pointer to this recorder, which must outlive the
  // targets.
  LoginStateTargets Targets() {
    return {[this](const std::string& t) {
              std::lock_guard lock(mu);
              manager_tokens.push_back(t);
            },
            [this](const std::string& t) {
              std::lock_guard lock(mu);
              titles.push_back(t);
            },
            [this] {
              std::lock_guard lock(mu);
              ++notices;
            }};
  }
};

// Runs the real check with a real client and logger against the simulator, and records what it
// passes on. The logger is built before `SetUp` creates its folder, which works because no file is
// opened until the first entry.
class LoginStatusTest : public TokenStoreTest {
 protected:
  void SetUp() override {
    TokenStoreTest::SetUp();
    ASSERT_TRUE(sim_.Start().has_value());
    // The client is built with an empty address and gets the simulator's only now, once the server
    // has started.
    client_.SetBaseURL(sim_.base_url());
  }

  LoginStatus Check() {
    return checkInitialLoginStatus(store_, client_, log_, recorder_.Targets());
  }

  // Flushes first so that the files hold all entries, then joins every file in the folder, which
  // also covers a test that runs past midnight. With no file at all the result is the empty
  // string.
  std::string LogText() {
    log_.Flush();
    std::string text;
    for (const auto& entry : fs::directory_iterator(sandbox_ / "logs")) {
      text += testing::ReadFile(entry.path());
    }
    return text;
  }

  factorysim::Server sim_;
  factory::Client client_{"", 5s};
  logging::Logger log_{sandbox_ / "logs"};
  Recorder recorder_;
};

// The first check runs with no file, the second with an empty one. Both count as logged out, so
// the factory is not even asked.
TEST_F(LoginStatusTest, WithoutATokenNothingHappens) {
  Check();
  ASSERT_TRUE(store_.saveLoginToken("").has_value());
  Check();
  EXPECT_TRUE(sim_.Requests().empty());
  EXPECT_TRUE(recorder_.titles.empty());
  EXPECT_TRUE(recorder_.manager_tokens.empty());
  EXPECT_EQ(LogText(), "");
}

TEST_F(LoginStatusTest, ValidTokenShowsTheAccountAndReachesTheManager) {
  const std::string token = sim_.IssueToken("demo");
  ASSERT_TRUE(store_.saveLoginToken(token).has_value());
  Check();
  EXPECT_EQ(recorder_.titles, std::vector<std::string>{"demo 已登录"});
  EXPECT_EQ(recorder_.manager_tokens, std::vector<std::string>{token});
  EXPECT_EQ(store_.getLoginToken(), token);
}

// When the rejected token cannot be removed from disk, the manager still gets the empty token and
// the title still changes. The file keeps the old token and the failure is logged.
TEST_F(LoginStatusTest, RejectedTokenTheFileCannotLoseIsLoggedAndClearedInMemory) {
  const std::string token = sim_.IssueToken("demo");
  ASSERT_TRUE(store_.saveLoginToken(token).has_value());
  sim_.ExpireToken(token);
  // A folder where the new file is written first: the file cannot be replaced.
  fs::path blocker = store_.file();
  blocker += ".tmp";
  // The inner folder makes the blocker non-empty, so a plain remove cannot clear it out of the
  // way.
  fs::create_directories(blocker / "inside");
  Check();
  EXPECT_EQ(testing::ReadFile(store_.file()), token);
  EXPECT_EQ(recorder_.manager_tokens, std::vector<std::string>{""});
  EXPECT_EQ(recorder_.titles, std::vector<std::string>{"未登录"});
  const std::string log = LogText();
  EXPECT_NE(log.find("\tERROR\t清除登录token失败\t"), std::string::npos) << log;
}

TEST_F(LoginStatusTest, RejectedTokenIsClearedEverywhereAndAnnouncedOnce) {
  const std::string token = sim_.IssueToken("demo");
  ASSERT_TRUE(store_.saveLoginToken(token).has_value());
  // A good check has to come first, because the warning tested below quotes its time.
  EXPECT_EQ(Check(), LoginStatus::kValid);
  ASSERT_TRUE(store_.lastValidCheck().has_value());
  EXPECT_FALSE(store_.loginLost());
  // Leaves only the calls of the rejection in the lists. The notice counter is not reset, so the
  // later count of 1 also shows that the good check announced nothing.
  recorder_.titles.clear();
  recorder_.manager_tokens.clear();

  sim_.ExpireToken(token);
  EXPECT_EQ(Check(), LoginStatus::kRejected);
  EXPECT_TRUE(fs::exists(store_.file()));
  EXPECT_EQ(testing::ReadFile(store_.file()), "");
  EXPECT_EQ(recorder_.manager_tokens, std::vector<std::string>{""});
  EXPECT_EQ(recorder_.titles, std::vector<std::string>{"未登录"});
  EXPECT_EQ(recorder_.notices, 1);
  EXPECT_TRUE(store_.loginLost());
  // A warning, with the reply and the time of the last good check.
  const std::string log = LogText();
  // The position found here is the starting point of the next two searches, so the reply and the
  // time must come after the start of this warning and not from an earlier entry.
  const auto line = log.find("\tWARN\t登录状态验证失败，未登录\t{\"resp\":");
  ASSERT_NE(line, std::string::npos) << log;
  EXPECT_NE(log.find("{\"code\":401,\"msg\":\"登录已过期，请重新登录\"", line), std::string::npos)
      << log;
  EXPECT_NE(
      log.find("\"lastValidCheck\": \"" + support::FormatLogTime(*store_.lastValidCheck()), line),
      std::string::npos)
      << log;

  // Logged out now: later checks ask nothing and announce nothing again.
  EXPECT_EQ(Check(), LoginStatus::kNoToken);
  EXPECT_EQ(recorder_.notices, 1);
  // Only a successful login ends the lost state.
  ASSERT_TRUE(store_.saveLoginToken(sim_.IssueToken("demo")).has_value());
  EXPECT_FALSE(store_.loginLost());
}

// Three kinds of failure, no connection, an undecodable page and a server error, all give
// `kCheckFailed`. None of them changes the token, the title, the manager or the lost state.
TEST_F(LoginStatusTest, FailedCheckKeepsTheTokenForTheNextCheck) {
  const std::string token = sim_.IssueToken("demo");
  ASSERT_TRUE(store_.saveLoginToken(token).has_value());

  client_.SetBaseURL("http://127.0.0.1:1");  // nothing listens there
  EXPECT_EQ(Check(), LoginStatus::kCheckFailed);
  client_.SetBaseURL(sim_.base_url());
  sim_.SetFault(factorysim::Fault::kHtmlErrorPage);  // a reply that does not decode
  EXPECT_EQ(Check(), LoginStatus::kCheckFailed);
  sim_.ClearFaults();
  // A server error that decodes, with a code that is not 200: still no verdict.
  sim_.SetRawReply(std::string(factory::kCheckLoginPath), 500, "application/json",
                   R"({"code":500,"msg":"服务器内部错误"})");
  EXPECT_EQ(Check(), LoginStatus::kCheckFailed);
  sim_.ClearRawReplies();
  EXPECT_EQ(store_.getLoginToken(), token);
  EXPECT_TRUE(recorder_.titles.empty());
  EXPECT_TRUE(recorder_.manager_tokens.empty());
  EXPECT_EQ(recorder_.notices, 0);
  EXPECT_FALSE(store_.loginLost());
  const std::string log = LogText();
  std::size_t lines = 0;
  // Searching again from `at + 1` steps past the match just counted. Three failed checks must give
  // exactly three entries.
  for (auto at = log.find("\tERROR\t初始验证登录状态失败\t{\"error\":"); at != std::string::npos;
       at = log.find("\tERROR\t初始验证登录状态失败\t{\"error\":", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3U) << log;

  sim_.ClearFaults();
  // The token was kept, so the next check that gets an answer succeeds without a new login.
  Check();
  EXPECT_EQ(recorder_.titles, std::vector<std::string>{"demo 已登录"});
}

TEST_F(LoginStatusTest, AbsentManagerAndStatusItemAreLeftAlone) {
  const std::string token = sim_.IssueToken("demo");
  ASSERT_TRUE(store_.saveLoginToken(token).has_value());
  // The empty braces pass targets with no callbacks. The check must still do its work on the
  // store: keep a valid token and clear a rejected one.
  checkInitialLoginStatus(store_, client_, log_, {});
  EXPECT_EQ(store_.getLoginToken(), token);
  sim_.ExpireToken(token);
  checkInitialLoginStatus(store_, client_, log_, {});
  EXPECT_EQ(store_.getLoginToken(), "");
}

// A login or logout while the factory system is being asked wins over the answer
// about the token that was current when the check began.
TEST_F(LoginStatusTest, TokenChangedDuringTheCheckIsNotOverwritten) {
  // The delay holds the reply back long enough for the test to change the token between the
  // request and the answer.
  sim_.SetSlowDelay(300ms);
  sim_.SetFault(factorysim::Fault::kSlowReply);
  struct Case {
    const char* name;
    bool token_valid;
    bool logout;  // else a new login stores another token
  };
  for (const Case& c :
       {Case{"rejected, then login", false, false}, Case{"valid, then logout", true, true},
        Case{"valid, then login", true, false}}) {
    SCOPED_TRACE(c.name);
    // Without this the wait below would be met at once by a request from the previous round, and
    // the token would change too early.
    sim_.ClearRequests();
    const std::string token = sim_.IssueToken("demo");
    if (!c.token_valid) sim_.ExpireToken(token);
    ASSERT_TRUE(store_.saveLoginToken(token).has_value());

    // If an assertion below returns early, the `jthread` destructor still joins, so the check
    // cannot outlive the fixture.
    std::jthread check([this] { Check(); });
    ASSERT_TRUE(testing::WaitFor([&] { return !sim_.Requests().empty(); }));
    if (c.logout) {
      ASSERT_TRUE(store_.removeLoginToken().has_value());
    } else {
      ASSERT_TRUE(store_.saveLoginToken("newer").has_value());
    }
    // The check has to be finished before the recorder is read without its lock and before the
    // next round stores another token.
    check.join();

    // The change made during the check stands. For "rejected, then login" the store holds "newer":
    // the late rejection neither clears it nor reaches the title or the manager.
    EXPECT_EQ(store_.getLoginToken(), c.logout ? "" : "newer");
    EXPECT_TRUE(recorder_.titles.empty());
    EXPECT_TRUE(recorder_.manager_tokens.empty());
  }
}

}  // namespace
}  // namespace quorvel::intake
