/*
 * Reads the service manager's settings from the environment and sends it state messages.
 * FromEnvironment keeps the socket address, and Notify opens a new socket for each datagram, so no
 * descriptor is held between calls.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/service_notify.h"
#include "platform/system.h"
#include "platform/system_error.h"

namespace quorvel::platform {

ServiceNotifier ServiceNotifier::FromEnvironment() {
  const char* value =
      std::getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe): read at start-up
  if (value == nullptr) return {};
  const std::string_view address(value);
  // Only AF_UNIX addresses are ours to speak to (systemd may also name vsock ones).
  if (address.size() < 2 || (address[0] != '/' && address[0] != '@')) return {};
  return ServiceNotifier(std::string(address));
}

Result<void> ServiceNotifier::Notify(std::string_view state) const {
  if (!active()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Using >= keeps one byte free for the NUL that ends a file-system path.
  if (address_.size() >= sizeof(addr.sun_path)) return Fail("通知地址过长: " + address_);
  std::memcpy(addr.sun_path, address_.data(), address_.size());
  // The length covers only the bytes in use, since in an abstract name trailing zeros would count
  // as part of the name. With sun_path at offset 2, "@abc" gives 2 + 4 = 6, and "/run/n" gives 2 +
  // 6 + 1 = 9 with its NUL.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  if (address_[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract: the name has no terminating NUL
  } else {
    length += 1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError(errno, "socket"));
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), length);
  // Saved because close may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (sent < 0) return Fail(ErrnoError(saved, "sendto " + address_));
  return {};
}

std::optional<std::chrono::microseconds> ServiceWatchdogInterval() {
  const char* usec = std::getenv("WATCHDOG_USEC");  // NOLINT(concurrency-mt-unsafe)
  if (usec == nullptr) return std::nullopt;
  if (const char* pid = std::getenv("WATCHDOG_PID")) {  // NOLINT(concurrency-mt-unsafe)
    char* end = nullptr;
    const long long owner = std::strtoll(pid, &end, 10);
    if (end == pid || *end != '\0' || owner != static_cast<long long>(::getpid())) {
      return std::nullopt;
    }
  }
  char* end = nullptr;
  const unsigned long long value = std::strtoull(usec, &end, 10);
  // The whole text must be a number: "" stops at end == usec and "30s" at the leftover "s".
  if (end == usec || *end != '\0' || value == 0) return std::nullopt;
  return std::chrono::microseconds(value);
}

bool StartedByServiceManager() {
  return !GetEnv("INVOCATION_ID").empty() || !GetEnv("NOTIFY_SOCKET").empty();
}

}  // namespace quorvel::platform
