// Starting other programs: what the child inherits, and failures to start.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "platform/signals.h"
#include "testing/testing.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

// The main program's signal state: SIGINT and SIGTERM blocked, SIGPIPE ignored.
// Restored when the test ends.
class MainProgramSignals {
 public:
  MainProgramSignals() {
    pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    sigaction(SIGPIPE, nullptr, &pipe_);
    BlockTerminationSignals();
  }
  ~MainProgramSignals() {
    sigaction(SIGPIPE, &pipe_, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  MainProgramSignals(const MainProgramSignals&) = delete;
  MainProgramSignals& operator=(const MainProgramSignals&) = delete;

 private:
  sigset_t mask_;
  struct sigaction pipe_ {};
};

std::string Field(const std::string& report, const std::string& name) {
  const auto at = report.find(name);
  if (at == std::string::npos) return "<missing>";
  const auto start = report.find_first_not_of(" \t", at + name.size());
  return report.substr(start, report.find('\n', start) - start);
}

TEST(StartProgramTest, EveryChildStartsWithDefaultSignalsInItsOwnSession) {
  testing::Sandbox dir;
  const MainProgramSignals main_program;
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
    EXPECT_EQ(Field(report, "SigBlk:"), "0000000000000000") << report;
    // Signals 1..31; glibc's spawn leaves its own internal real-time signals
    // (32, 33) ignored, and re-arms them itself in any program that uses them.
    EXPECT_EQ(std::stoull(Field(report, "SigIgn:"), nullptr, 16) & 0x7fffffffULL, 0u) << report;
    EXPECT_EQ(Field(report, "session_leader"), "1") << report;
    // Ended children are reaped: none lingers as a zombie.
    const std::string pid = Field(report, "pid");
    EXPECT_TRUE(testing::WaitFor([&] { return !fs::exists("/proc/" + pid); })) << pid;
  }
}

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

}  // namespace
}  // namespace quorvel::platform
