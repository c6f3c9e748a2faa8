// The service manager's notification datagrams, received on a real AF_UNIX
// datagram socket as systemd would receive them.
#include "platform/service_notify.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/testing.h"

namespace quorvel::platform {
namespace {

/// A bound datagram socket: a file-system path, or an abstract name ("@...").
class Receiver {
 public:
  explicit Receiver(std::string address) : address_(std::move(address)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    // The length says where the name ends. An abstract name counts exactly its own bytes, since
    // extra zero bytes would belong to the name: "@abc" gives the offset of sun_path plus 4.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    if (address_[0] == '@') {
      // The "@" only spells the zero byte that marks an abstract name, so it is swapped for one
      // and the length stays the same.
      addr.sun_path[0] = '\0';
    } else {
      // A path also counts its terminating zero, which the zeroed addr already holds: "/a/n" gives
      // the offset plus 5.
      length += 1;
    }
    // A failed socket or bind is only recorded here, because ASSERT macros cannot be used in a
    // constructor; the test checks bound() before it sends.
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) == 0;
  }
  ~Receiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] bool bound() const { return bound_; }
  /// The next datagram, or "" when none is waiting.
  std::string Take() {
    char buffer[256];
    // Each recv takes one whole datagram, so two messages never run together. MSG_DONTWAIT makes
    // an empty queue return -1 at once instead of blocking the test.
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string address_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceNotifyTest, DatagramsReachPathAndAbstractAddresses) {
  testing::Sandbox box;
  const std::string path = (box / "notify").string();
  // Abstract names have no folder to keep them apart, so the pid separates test processes running
  // at the same time.
  const std::string abstract = "@quorvel-notify-test-" + std::to_string(::getpid());
  for (const std::string& address : {path, abstract}) {
    SCOPED_TRACE(address);
    Receiver receiver(address);
    ASSERT_TRUE(receiver.bound());
    const ServiceNotifier notifier(address);
    ASSERT_TRUE(notifier.active());
    // Sending and receiving share one thread: the bound socket queues both datagrams until Take
    // reads them in order.
    ASSERT_TRUE(notifier.Notify("READY=1").has_value());
    ASSERT_TRUE(notifier.Notify("WATCHDOG=1").has_value());
    EXPECT_EQ(receiver.Take(), "READY=1");
    EXPECT_EQ(receiver.Take(), "WATCHDOG=1");
    EXPECT_EQ(receiver.Take(), "");
  }
  // Nobody listening: the failure is reported, nothing else happens.
  EXPECT_FALSE(ServiceNotifier(path + "-gone").Notify("READY=1").has_value());
}

TEST(ServiceNotifyTest, EnvironmentDecidesWhetherAndHowOftenToTell) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    const char* socket;  // null: unset
    bool active;
  };
  // Unset, empty and non-AF_UNIX addresses leave the notifier inactive; a path or an "@" name
  // makes it active. Nothing is sent, so those sockets need not exist.
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"vsock:2:1234", false},
                        Case{"/run/user/1/systemd/notify", true}, Case{"@abstract", true}}) {
    SCOPED_TRACE(c.socket == nullptr ? "unset" : c.socket);
    if (c.socket == nullptr) {
      unsetenv("NOTIFY_SOCKET");  // NOLINT
    } else {
      setenv("NOTIFY_SOCKET", c.socket, 1);  // NOLINT
    }
    EXPECT_EQ(ServiceNotifier::FromEnvironment().active(), c.active);
  }
  unsetenv("NOTIFY_SOCKET");                                     // NOLINT
  EXPECT_TRUE(ServiceNotifier().Notify("READY=1").has_value());  // inactive: nothing to do

  struct Interval {
    const char* usec;
    const char* owner;  // WATCHDOG_PID; null: unset
    long long want;     // 0: none
  };
  // The interval counts microseconds, so 120000000 is two minutes. It applies when WATCHDOG_PID is
  // unset or is our own pid; "1" names another process, so no interval results. Zero and text that
  // is no number give none either.
  for (const Interval& c :
       {Interval{nullptr, nullptr, 0}, Interval{"120000000", nullptr, 120000000},
        Interval{"120000000", pid.c_str(), 120000000}, Interval{"120000000", "1", 0},
        Interval{"0", nullptr, 0}, Interval{"soon", nullptr, 0}}) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "unset") + "/" + (c.owner ? c.owner : "unset"));
    if (c.usec)
      setenv("WATCHDOG_USEC", c.usec, 1);
    else
      unsetenv("WATCHDOG_USEC");  // NOLINT
    if (c.owner)
      setenv("WATCHDOG_PID", c.owner, 1);
    else
      unsetenv("WATCHDOG_PID");  // NOLINT
    const auto interval = ServiceWatchdogInterval();
    EXPECT_EQ(interval ? interval->count() : 0, c.want);
  }
  // The environment belongs to the whole process, so the variables are cleared for whatever test
  // runs next.
  unsetenv("WATCHDOG_USEC");  // NOLINT
  unsetenv("WATCHDOG_PID");   // NOLINT
}

}  // namespace
}  // namespace quorvel::platform
#endif  // !_WIN32
