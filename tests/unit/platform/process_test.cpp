// Starting other programs: what the child inherits, and failures to start.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "testing/testing.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>

#include "platform/signals.h"
#endif

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// What the main program could have set for itself: no system error dialogs.
// Restored when the test ends.
class MainProgramState {
 public:
  MainProgramState()
      : saved_(SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                            SEM_NOOPENFILEERRORBOX)) {}
  ~MainProgramState() { SetErrorMode(saved_); }
  MainProgramState(const MainProgramState&) = delete;
  MainProgramState& operator=(const MainProgramState&) = delete;

 private:
  UINT saved_;
};
#else
// The main program's signal state: SIGINT and SIGTERM blocked, SIGPIPE ignored.
// Restored when the test ends.
class MainProgramState {
 public:
  MainProgramState() {
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    sigaction(SIGPIPE, nullptr, &pipe_);
    BlockTerminationSignals();
  }
  ~MainProgramState() {
    sigaction(SIGPIPE, &pipe_, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  MainProgramState(const MainProgramState&) = delete;
  MainProgramState& operator=(const MainProgramState&) = delete;

 private:
  sigset_t mask_;
  struct sigaction pipe_ {};
};
#endif

std::string Field(const std::string& report, const std::string& name) {
  const auto at = report.find(name);
  if (at == std::string::npos) return "<missing>";
  const auto start = report.find_first_not_of(" \t", at + name.size());
  return report.substr(start, report.find('\n', start) - start);
}

TEST(StartProgramTest, EveryChildStartsWithTheSystemDefaultsNotOurs) {
  testing::Sandbox dir;
  const MainProgramState main_program;
  struct Case {
    const char* name;
    std::function<bool(const std::vector<std::string>&)> start;
  };
  const Case cases[] = {
      {"detached", [](const auto& argv) { return StartDetached(argv).has_value(); }},
      {"waited", [](const auto& argv) { return RunAndWait(argv).value_or(-1) == 0; }},
      {"captured",
       [](const auto& argv) {
         auto run = RunAndCapture(argv);
         return run.has_value() && run->status == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / (std::string(c.name) + ".txt");
    ASSERT_TRUE(c.start({QUORVEL_SIGNAL_REPORT, out.string()}));
    ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(out); }));
    const std::string report = testing::ReadFile(out);
#ifdef _WIN32
    // The system's default error mode, not the one this process set.
    EXPECT_EQ(Field(report, "error_mode"), "0") << report;
#else
    EXPECT_EQ(Field(report, "SigBlk:"), "0000000000000000") << report;
    // Signals 1..31; glibc's spawn leaves its own internal real-time signals
    // (32, 33) ignored, and re-arms them itself in any program that uses them.
    EXPECT_EQ(std::stoull(Field(report, "SigIgn:"), nullptr, 16) & 0x7fffffffULL, 0u) << report;
    EXPECT_EQ(Field(report, "session_leader"), "1") << report;
    // Ended children are reaped: none lingers as a zombie.
    const std::string pid = Field(report, "pid");
    EXPECT_TRUE(testing::WaitFor([&] { return !fs::exists("/proc/" + pid); })) << pid;
#endif
  }
}

#ifdef _WIN32
// A pipe another thread holds open for its own child at the same moment must not
// reach ours: its reader would wait for our child's end as well as its own.
TEST(StartProgramTest, ACapturedChildInheritsOnlyItsOwnOutput) {
  testing::Sandbox dir;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE other_read = nullptr;
  HANDLE other_write = nullptr;
  ASSERT_NE(CreatePipe(&other_read, &other_write, &inheritable, 0), 0);
  const fs::path report = dir / "report.txt";
  const fs::path release = dir / "release";
  std::jthread run([&] {
    auto captured = RunAndCapture({QUORVEL_SIGNAL_REPORT, report.string(), release.string()});
    EXPECT_TRUE(captured.has_value() && captured->status == 0);
  });
  ASSERT_TRUE(testing::WaitFor([&] { return fs::exists(report); }));
  CloseHandle(other_write);
  // No other copy of the write end: the pipe is broken at once.
  DWORD available = 0;
  const BOOL peeked = PeekNamedPipe(other_read, nullptr, 0, nullptr, &available, nullptr);
  const DWORD error = GetLastError();
  testing::WriteFile(release, "");
  EXPECT_EQ(peeked, FALSE);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  CloseHandle(other_read);
}

TEST(StartProgramTest, AProgramThatCannotStartIsAnError) {
  testing::Sandbox dir;
  testing::WriteFile(dir / "not-a-program.exe", "echo this is text\r\n");
  std::filesystem::create_directories(dir / "folder.exe");
  for (const fs::path& program :
       {dir / "not-a-program.exe", dir / "folder.exe", dir / "missing.exe"}) {
    SCOPED_TRACE(program.string());
    auto started = StartDetached({program.string(), "argument"});
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().message.starts_with("fork/exec " + program.string()))
        << started.error().message;
    EXPECT_FALSE(RunAndWait({program.string()}).has_value());
    EXPECT_FALSE(RunAndCapture({program.string()}).has_value());
  }
}
#else

TEST(StartProgramTest, AProgramThatCannotStartIsAnError) {
  testing::Sandbox dir;
  testing::WriteFile(dir / "bad-interpreter", "#!/nonexistent/interpreter\n");
  testing::WriteFile(dir / "not-executable", "#!/bin/sh\n");
  fs::permissions(dir / "bad-interpreter", fs::perms(0755));
  fs::permissions(dir / "not-executable", fs::perms(0644));
  for (const fs::path& program :
       {dir / "bad-interpreter", dir / "not-executable", dir / "missing"}) {
    SCOPED_TRACE(program.string());
    auto started = StartDetached({program.string(), "argument"});
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().message.starts_with("fork/exec " + program.string()))
        << started.error().message;
    EXPECT_FALSE(RunAndWait({program.string()}).has_value());
  }
}
#endif

}  // namespace
}  // namespace quorvel::platform
