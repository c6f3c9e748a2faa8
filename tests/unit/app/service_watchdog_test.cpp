// The service watchdog's pings, received on a real AF_UNIX datagram socket, on
// a clock the test moves.
#include "app/service_watchdog.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "testing/fake_clock.h"
#include "testing/testing.h"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;

/// A datagram socket bound to an abstract address, as systemd's notify socket.
class Receiver {
 public:
  explicit Receiver(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) == 0;
  }
  ~Receiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool bound() const { return bound_; }
  /// Every datagram waiting, one per line.
  std::string TakeAll() {
    std::string all;
    char buffer[256];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0;) {
      all.append(buffer, static_cast<std::size_t>(n)).push_back('\n');
    }
    return all;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceWatchdogTest, PingsAtHalfTheIntervalOnlyWhileTheProgramMakesProgress) {
  const std::string name = "quorvel-watchdog-test-" + std::to_string(::getpid());
  Receiver receiver(name);
  ASSERT_TRUE(receiver.bound());
  const auto clock = std::make_shared<testing::FakeClock>();
  std::atomic<bool> progress{true};
  ServiceWatchdog watchdog({.notifier = platform::ServiceNotifier("@" + name),
                            .interval = 120s,
                            .making_progress = [&progress] { return progress.load(); },
                            .clock = clock});
  watchdog.Start();
  ASSERT_TRUE(testing::WaitFor([&] { return watchdog.pings() == 1; }));
  clock->Advance(59s);
  EXPECT_EQ(watchdog.pings(), 1);  // not before half the interval
  ASSERT_TRUE(clock->AdvanceAndSettle(1s));
  EXPECT_EQ(watchdog.pings(), 2);
  EXPECT_EQ(receiver.TakeAll(), "WATCHDOG=1\nWATCHDOG=1\n");

  // A hung intake: no more pings, so the service manager restarts the program.
  progress = false;
  for (int round = 0; round < 3; ++round) ASSERT_TRUE(clock->AdvanceAndSettle(60s));
  EXPECT_EQ(watchdog.pings(), 2);
  EXPECT_EQ(receiver.TakeAll(), "");

  progress = true;
  ASSERT_TRUE(clock->AdvanceAndSettle(60s));
  EXPECT_EQ(receiver.TakeAll(), "WATCHDOG=1\n");
  watchdog.Stop();
}

TEST(ServiceWatchdogTest, WithoutASocketOrAnIntervalNothingRuns) {
  ServiceWatchdog quiet({.notifier = {}, .interval = 120s, .making_progress = {}, .clock = {}});
  quiet.Start();
  EXPECT_FALSE(quiet.Tick());
  ServiceWatchdog no_interval({.notifier = platform::ServiceNotifier("@x"),
                               .interval = 0s,
                               .making_progress = {},
                               .clock = {}});
  no_interval.Start();  // nothing started: the destructor has nothing to join
  EXPECT_EQ(no_interval.pings(), 0);
}

}  // namespace
}  // namespace quorvel::app
#endif  // !_WIN32
